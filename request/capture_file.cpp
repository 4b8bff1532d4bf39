#include "request/capture_file.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "request/form_data.h"
#include "request/request.h"

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

using Text = std::unique_ptr<char[]>;

// Where a load stands in its file.
struct CaptureReader {
    std::FILE    *file;  // the open capture file
    std::uint64_t left;  // bytes of the file not read yet
};

// How reading one record went.
enum class RecordRead { read, ended, failed, no_memory };

// Fields loaded so far, released unless handed over to the request.
struct LoadedFields {
    FormFields list{};
    LoadedFields() = default;
    LoadedFields(const LoadedFields &) = delete;
    LoadedFields &operator=(const LoadedFields &) = delete;
    ~LoadedFields() { release_form_fields(list); }
};

// True, with the file's size, when the open file is a regular file.
bool regular_file_size(std::FILE *file, std::uint64_t &size)
{
    struct stat status{};
    if (::fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool write_bytes(std::FILE *file, const void *bytes, std::size_t count)
{
    return count == 0 || std::fwrite(bytes, 1, count, file) == count;
}

bool write_integer(std::FILE *file, std::int32_t value)
{
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return write_bytes(file, bytes, sizeof bytes);
}

bool write_text(std::FILE *file, std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return false;  // its length has no record
    return write_integer(file, static_cast<std::int32_t>(text.size())) &&
           write_bytes(file, text.data(), text.size());
}

bool write_request(std::FILE *file, const CgiRequest &request)
{
    for (const RequestEnvText &text : request_env_texts)
        if (!write_text(file, request.env.*text.field))
            return false;
    if (!write_integer(file, request.env.content_length))
        return false;
    for (const FormField &field : request.form)
        if (!write_text(file, field.name) || !write_text(file, field.value))
            return false;
    return true;
}

RecordRead read_integer(CaptureReader &reader, std::int32_t &value)
{
    unsigned char bytes[sizeof value];
    if (reader.left < sizeof bytes)
        return RecordRead::ended;
    if (std::fread(bytes, 1, sizeof bytes, reader.file) != sizeof bytes)
        return std::ferror(reader.file) ? RecordRead::failed : RecordRead::ended;
    reader.left -= sizeof bytes;
    std::memcpy(&value, bytes, sizeof value);
    return RecordRead::read;
}

// A text record's length, checked against the bytes left before any memory
// is taken for it.
RecordRead read_length(CaptureReader &reader, std::size_t &size)
{
    std::int32_t length = 0;
    RecordRead got = read_integer(reader, length);
    if (got != RecordRead::read)
        return got;
    if (length < 0)
        return RecordRead::failed;
    size = static_cast<std::size_t>(length);
    if (size > reader.left)
        return RecordRead::ended;  // cut short, or a corrupt length: no memory is taken for it
    return RecordRead::read;
}

// The text's bytes into room for them and a zero.
RecordRead read_bytes(CaptureReader &reader, char *text, std::size_t size)
{
    if (std::fread(text, 1, size, reader.file) != size)
        return std::ferror(reader.file) ? RecordRead::failed : RecordRead::ended;
    reader.left -= size;
    text[size] = '\0';
    return RecordRead::read;
}

RecordRead read_text(CaptureReader &reader, Text &text)
{
    std::size_t size = 0;
    RecordRead got = read_length(reader, size);
    if (got != RecordRead::read)
        return got;
    text.reset(new (std::nothrow) char[size + 1]);
    if (!text)
        return RecordRead::no_memory;
    return read_bytes(reader, text.get(), size);
}

// A field's text, in a block of the list being loaded.
RecordRead read_field_text(CaptureReader &reader, FormFields &list, char *&text)
{
    std::size_t size = 0;
    RecordRead got = read_length(reader, size);
    if (got != RecordRead::read)
        return got;
    text = new_form_text(list, size + 1);
    if (!text)
        return RecordRead::no_memory;
    return read_bytes(reader, text, size);
}

CaptureResult field_failure(RecordRead got)
{
    return got == RecordRead::no_memory ? CaptureResult::capture_no_memory
                                        : CaptureResult::capture_failed;
}

// Reads name and value records up to the end of the file. A file that ends
// within a name ends the list; within a value, the load fails.
CaptureResult read_fields(CaptureReader &reader, LoadedFields &fields)
{
    for (;;) {
        char *name = nullptr;
        char *value = nullptr;
        RecordRead got = read_field_text(reader, fields.list, name);
        if (got == RecordRead::ended)
            return CaptureResult::capture_ok;
        if (got != RecordRead::read)
            return field_failure(got);
        got = read_field_text(reader, fields.list, value);
        if (got != RecordRead::read)
            return field_failure(got);
        if (append_form_field(fields.list, name, value) != 0)
            return CaptureResult::capture_no_memory;
    }
}

}  // namespace

CaptureResult save_capture_file(const char *path, const CgiRequest &request)
{
    File file(std::fopen(path, "wb"));
    if (!file)
        return CaptureResult::capture_failed;
    bool written = write_request(file.get(), request);
    std::uint64_t size = 0;
    bool regular = regular_file_size(file.get(), size);
    written = std::fclose(file.release()) == 0 && written;  // buffered bytes fail only here
    if (written)
        return CaptureResult::capture_ok;
    if (regular)
        std::remove(path);  // a device or pipe behind the path is not ours to delete
    return CaptureResult::capture_failed;
}

// Opens path for reading without waiting: opening a named pipe to read would
// wait for a writer, and a pipe is no capture file anyway.
static std::FILE *open_for_load(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE *file = ::fdopen(fd, "rb");
    if (!file)
        ::close(fd);
    return file;
}

CaptureResult load_capture_file(const char *path, CgiRequest &request)
{
    release_request(request);
    File file(open_for_load(path));
    CaptureReader reader{file.get(), 0};
    if (!file || !regular_file_size(file.get(), reader.left))
        return CaptureResult::capture_failed;  // only a file has a size to check lengths against

    std::array<Text, request_env_texts.size()> texts;
    for (Text &text : texts)
        if (read_text(reader, text) != RecordRead::read)
            return CaptureResult::capture_failed;
    std::int32_t content_length = 0;
    if (read_integer(reader, content_length) != RecordRead::read)
        return CaptureResult::capture_failed;
    LoadedFields fields;
    CaptureResult result = read_fields(reader, fields);
    if (result != CaptureResult::capture_ok)
        return result;

    // Everything was read: only now does it replace the released request.
    for (std::size_t i = 0; i < texts.size(); ++i)
        request.env.*request_env_texts[i].field = std::string_view(texts[i].release());
    request.env.content_length = content_length;
    request.form = fields.list;
    fields.list = FormFields{};
    request.env_restored = true;
    return CaptureResult::capture_ok;
}
