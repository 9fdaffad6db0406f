// Finding the payload in the files the packer is given: a payload file as
// `create` writes it, or a built executable carrying it as RCDATA 27.
#include "tools/pack/payload/payload_file.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "diagnostics/messages.h"
#include "diagnostics/report.h"
#include "payload/format.h"
#include "payload/stream.h"
#include "tools/pack/io/files.h"
#include "tools/pack/io/messages.h"
#include "tools/pack/run/options.h"
#include "tools/pack/io/output.h"
#include "tools/pack/pe/pe_reader.h"

namespace fs = std::filesystem;

void load_payload(const char* file_arg, PayloadView* view) { load_payload_file(path_arg(file_arg), view); }

void load_payload_argument(int argc, char** argv, const char* command, PayloadView* view) {
    const char* file = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) set_json_output(true);
        else if (file == nullptr) file = argv[i];
        else fail(std::string(command) + " takes one file\n" + kUsage);
    }
    if (file == nullptr) fail(std::string(command) + " takes one file\n" + kUsage);
    load_payload(file, view);
}

// The mapping being read, for release_read_bytes.
static MappedFile* g_reading = nullptr;
static size_t g_released = 0;

MappedFile::~MappedFile() {
    if (g_reading == this) g_reading = nullptr;
#ifdef _WIN32
    if (data != nullptr) UnmapViewOfFile(data);
    if (mapping != nullptr) CloseHandle(mapping);
#else
    if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
#endif
}

// Maps the whole file read-only; an empty file gives no bytes.
static void map_file(const fs::path& path, MappedFile* mapped) {
    std::error_code ec;
    uint64_t size = fs::file_size(path, ec);
    if (ec) fail("cannot read " + display(path) + ": " + ec.message());
    if (size == 0) return;
    if (size > SIZE_MAX) fail(display(path) + " is too large to read here");
#ifdef _WIN32
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot read " + display(path));
    mapped->mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);  // the mapping keeps the file open
    if (mapped->mapping == nullptr) fail("cannot read " + display(path));
    mapped->data = static_cast<const unsigned char*>(MapViewOfFile(mapped->mapping, FILE_MAP_READ, 0, 0, 0));
#else
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read " + display(path) + ": " + strerror(errno));
    void* at = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);  // the mapping keeps the file
    if (at != MAP_FAILED) {
        madvise(at, (size_t)size, MADV_SEQUENTIAL);
        mapped->data = static_cast<const unsigned char*>(at);
    }
#endif
    if (mapped->data == nullptr) fail("cannot read " + display(path));
    mapped->size = (size_t)size;
}

void release_read_bytes(const unsigned char* up_to) {
#ifndef _WIN32
    MappedFile* file = g_reading;
    if (file == nullptr || up_to < file->data || up_to > file->data + file->size) return;
    const size_t kStep = 4u << 20;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t end = (size_t)(up_to - file->data) / page * page;
    if (end < g_released) g_released = 0;  // a new pass over the file
    if (end < g_released + kStep) return;
    // Pages behind the decoder are never read again; dropping them keeps
    // the process's memory flat however large the file. (Windows trims a
    // mapped file's pages from the working set by itself.)
    madvise(const_cast<unsigned char*>(file->data) + g_released, end - g_released, MADV_DONTNEED);
    g_released = end;
#else
    (void)up_to;
#endif
}

static void find_payload(PayloadView* view);

void load_payload_file(const fs::path& path, PayloadView* view) {
    g_reading = &view->file;
    g_released = 0;
    map_file(path, &view->file);
    find_payload(view);
}

void load_built_executable(const fs::path& path, PayloadView* view, LaunchSlot* slot) {
    g_reading = &view->file;
    g_released = 0;
    map_file(path, &view->file);
    if (!read_launch_slot(view->file.data, view->file.size, slot))
        fail("not an executable built by vortel-pack: " + display(path));
    find_payload(view);
}

fs::path load_executable_argument(int argc, char** argv, const char* command, const char* flag, bool* flag_given,
                                  PayloadView* view, LaunchSlot* slot) {
    const char* file = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], flag) == 0) *flag_given = true;
        else if (file == nullptr && strncmp(argv[i], "--", 2) != 0) file = argv[i];
        else fail_unexpected(argv[i], i + 1 == argc);
    }
    if (file == nullptr) fail(std::string(command) + " takes one file\n" + kUsage);
    fs::path path = path_arg(file);
    load_built_executable(path, view, slot);
    return path;
}

static void find_payload(PayloadView* view) {
    view->payload = view->file.data;
    view->length = view->file.size;
    if (is_pe_image(view->payload, view->length)) {
        // The loader reads the whole tree (the icon and manifest too, when
        // the program starts or is shown), and finds the payload as
        // find_pe_resource does.
        std::string reason;
        if (!check_pe_resource_tree(view->file.data, view->file.size, &reason))
            report_error(("Error, the executable's resources are damaged: " + reason + ".").c_str());
        size_t offset;
        if (!find_pe_resource(view->file.data, view->file.size, kPayloadResourceType, kPayloadResourceId,
                              &offset, &view->length))
            report_error(kMessageNoPayload);
        view->payload += offset;
    }
    if (!payload_has_magic(view->payload, view->length)) report_error(kMessageNoPayload);
}

bool extract_first_entry(const fs::path& payload_file, const fs::path& beside, fs::path* program,
                         std::u16string* entry_name) {
    MappedFile bytes;
    map_file(payload_file, &bytes);
    if (!payload_has_magic(bytes.data, bytes.size)) return false;
    PayloadStream stream;
    payload_stream_open(&stream, bytes.data, bytes.size);
    wunit name[kNameCapacityUnits];
    uint64_t size;
    uint32_t checksum;
    if (!payload_read_entry_header(&stream, name, &size, &checksum)) {
        payload_stream_close(&stream);
        return false;
    }
    FILE* out = create_temporary(beside, program);
    static unsigned char chunk[1 << 16];
    for (uint64_t left = size; left > 0;) {
        size_t n = left < sizeof chunk ? (size_t)left : sizeof chunk;
        payload_read(&stream, chunk, n);
        if (fwrite(chunk, 1, n, out) != n) fail_write(*program);
        left -= n;
    }
    payload_stream_close(&stream);
    if (fclose(out) != 0) fail_write(*program);
    *entry_name = std::u16string(name, name + wide_length(name));
    return true;
}
