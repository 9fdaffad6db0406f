// Finding the payload in the files the packer is given: a payload file as
// `create` writes it, or a built executable carrying it as RCDATA 27.
#include <errno.h>
#include <string.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/stream.h"
#include "tools/pack/pack.h"
#include "tools/pack/pe_resource.h"

namespace fs = std::filesystem;

void load_payload(const char* file_arg, PayloadView* view) { load_payload_file(path_arg(file_arg), view); }

void load_payload_file(const fs::path& path, PayloadView* view) {
    if (!read_whole_file(path, &view->bytes)) fail("cannot read " + display(path) + ": " + strerror(errno));
    view->payload = view->bytes.data();
    view->length = view->bytes.size();
    if (is_pe_image(view->payload, view->length)) {
        size_t offset;
        if (!find_pe_resource(view->bytes.data(), view->bytes.size(), kPayloadResourceType, kPayloadResourceId,
                              &offset, &view->length))
            report_error(kMessageNoPayload);
        view->payload += offset;
    }
    if (!payload_has_magic(view->payload, view->length)) report_error(kMessageNoPayload);
}

std::u16string first_entry_name(const fs::path& payload_file) {
    std::vector<unsigned char> bytes;
    if (!read_whole_file(payload_file, &bytes)) fail("cannot read " + display(payload_file));
    if (!payload_has_magic(bytes.data(), bytes.size()))
        fail("not a payload: " + display(payload_file) + "; give --template to embed it anyway");
    PayloadStream stream;
    payload_stream_open(&stream, bytes.data(), bytes.size());
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    bool found = payload_read_entry_header(&stream, name, &size, &checksum);
    payload_stream_close(&stream);
    if (!found) fail("the payload has no entries; give --template to embed it anyway");
    return std::u16string(name, name + wide_length(name));
}
