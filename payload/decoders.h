// The two ways of decoding ahead of the pass, behind stream.h's one entry
// (payload_stream_read_ahead) and one stop (payload_stream_stop_read_ahead):
// independent frames on several threads (frames.cpp), or a payload of one
// frame on one thread running ahead through a ring of buffers
// (read_ahead.cpp). Windows only: they run on the system's threads.
#pragma once

#include <stdint.h>

#include "payload/stream.h"

// Starts decoding the indexed frames of resource on threads (true), or
// leaves the stream as it was (false: no index, or no threads).
bool payload_stream_decode_frames(PayloadStream* stream, const unsigned char* resource, uint64_t length,
                                  bool may_skip);
void payload_stream_stop_frames(PayloadStream* stream);

// The one-frame decoder's start and stop.
void payload_stream_start_single_ahead(PayloadStream* stream);
void payload_stream_stop_single_ahead(PayloadStream* stream);
