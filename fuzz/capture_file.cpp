// Loading a request capture file. The input is the file.
//
// What must hold:
// - a file loads exactly when its records read as the format says: 18 texts
//   and the integer, then names each followed by its value, the file ending
//   anywhere inside a name record but not inside a value, and no length
//   negative; a file of fewer than 76 bytes never loads;
// - a load that fails leaves no form fields and no restored texts;
// - a load that succeeds gives what the records hold (each text up to its
//   first zero byte), and saving it writes a file no longer than the one
//   loaded; loading that file gives the same request, and saving it again
//   gives the same bytes.
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "request/capture_file.h"
#include "request/form_data.h"
#include "request/request.h"

namespace {

std::string folder;

void remove_folder()
{
    std::filesystem::remove_all(folder);
}

void write_file(const std::string &path, std::string_view bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

std::string read_file(const std::string &path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    FUZZ_CHECK(fd >= 0);
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

// The records of a capture file, read as the format says: the 18 texts,
// content_length and the fields, each text up to its first zero byte; or
// nothing when the file does not load. A file may end anywhere inside a
// name record; a negative length is corruption wherever it stands.
std::optional<std::vector<std::string>> records_of(std::string_view file)
{
    enum class Read { read, ended, corrupt };
    auto integer = [&file](std::int32_t &value) {
        if (file.size() < 4)
            return false;
        std::memcpy(&value, file.data(), 4);
        file.remove_prefix(4);
        return true;
    };
    auto text = [&file, &integer](std::string &out) {
        std::int32_t length = 0;
        if (!integer(length))
            return Read::ended;
        if (length < 0)
            return Read::corrupt;
        if (static_cast<std::size_t>(length) > file.size())
            return Read::ended;
        out = up_to_zero(file.substr(0, static_cast<std::size_t>(length)));
        file.remove_prefix(static_cast<std::size_t>(length));
        return Read::read;
    };
    std::vector<std::string> records(18);
    for (std::string &record : records)
        if (text(record) != Read::read)
            return std::nullopt;
    std::int32_t content_length = 0;
    if (!integer(content_length))
        return std::nullopt;
    records.push_back(std::to_string(content_length));
    for (;;) {
        std::string name, value;
        Read got = text(name);
        if (got == Read::ended)
            return records;  // the file ends within a name: the fields before it
        if (got == Read::corrupt || text(value) != Read::read)
            return std::nullopt;
        records.push_back(name);
        records.push_back(value);
    }
}

// The request as loaded: the 18 texts, content_length and the fields.
std::vector<std::string> snapshot(const CgiRequest &request)
{
    std::vector<std::string> state;
    for (const RequestEnvText &text : request_env_texts)
        state.emplace_back(request.env.*text.field);
    state.push_back(std::to_string(request.env.content_length));
    for (const FormField &field : request.form) {
        state.emplace_back(field.name);
        state.emplace_back(field.value);
    }
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (folder.empty()) {
        char name[] = "/tmp/tessaline-fuzz-capture-XXXXXX";
        FUZZ_CHECK(mkdtemp(name) != nullptr);
        folder = name;
        std::atexit(remove_folder);
    }
    CgiRequest request{};
    std::string loaded = folder + "/loaded", saved = folder + "/saved", again = folder + "/again";
    write_file(loaded, std::string_view(reinterpret_cast<const char *>(bytes), size));

    CaptureResult result = load_capture_file(loaded.c_str(), request);
    std::optional<std::vector<std::string>> expected =
        records_of(std::string_view(reinterpret_cast<const char *>(bytes), size));
    FUZZ_CHECK((result == CaptureResult::capture_ok) == expected.has_value());
    if (result != CaptureResult::capture_ok) {
        FUZZ_CHECK(result == CaptureResult::capture_failed);  // memory never runs out here
        FUZZ_CHECK(request.form.first == nullptr);
        FUZZ_CHECK(!request.env_restored);
        release_request(request);
        return 0;
    }
    FUZZ_CHECK(size >= 76);
    FUZZ_CHECK(request.env_restored);
    std::vector<std::string> first = snapshot(request);
    FUZZ_CHECK(first == *expected);

    FUZZ_CHECK(save_capture_file(saved.c_str(), request) == CaptureResult::capture_ok);
    std::string saved_bytes = read_file(saved);
    FUZZ_CHECK(saved_bytes.size() <= size);
    FUZZ_CHECK(load_capture_file(saved.c_str(), request) == CaptureResult::capture_ok);
    FUZZ_CHECK(snapshot(request) == first);
    FUZZ_CHECK(save_capture_file(again.c_str(), request) == CaptureResult::capture_ok);
    FUZZ_CHECK(read_file(again) == saved_bytes);
    release_request(request);
    FUZZ_CHECK(request.form.first == nullptr && !request.env_restored);
    return 0;
}
