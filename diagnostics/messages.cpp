#include "diagnostics/messages.h"

const char kMessageNoPayload[] = "Error, couldn't find attached data header.";
const char kMessageDecode[] = "Error, couldn't decode attached data.";
const char kMessageNoMemory[] = "Error, couldn't allocate memory.";
const char kMessageSignalHandler[] = "Error, failed to register signal handler.";
const char kMessageUnpack[] = "Error, couldn't unpack file to target path.";
const char kMessageLaunch[] = "Error, couldn't launch child";
const char kMessageCancelled[] = "Error, unpacking cancelled.";
const char kMessageChildStatus[] = "Error, couldn't read the child's exit status";
