// Loading a request capture file. The input is the file.
//
// What must hold:
// - a load that fails leaves no form fields and no restored texts; a file of
//   fewer than 76 bytes never loads;
// - a load that succeeds gives 18 texts and fields that are owned copies, and
//   saving them writes a file no longer than the one loaded; loading that file
//   gives the same request, and saving it again gives the same bytes.
#include <fcntl.h>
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

// The request as loaded: the 18 texts, content_length and the fields.
std::vector<std::string> snapshot()
{
    std::vector<std::string> state;
    for (const RequestEnvText &text : request_env_texts)
        state.emplace_back(request_env.*text.field);
    state.push_back(std::to_string(request_env.content_length));
    for (FormField *field = form_fields; field; field = field->next) {
        state.emplace_back(field->name);
        state.emplace_back(field->value);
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
    std::string loaded = folder + "/loaded", saved = folder + "/saved", again = folder + "/again";
    write_file(loaded, std::string_view(reinterpret_cast<const char *>(bytes), size));

    CaptureResult result = load_capture_file(loaded.c_str());
    if (result != CaptureResult::capture_ok) {
        FUZZ_CHECK(result == CaptureResult::capture_failed);  // memory never runs out here
        FUZZ_CHECK(form_fields == nullptr);
        FUZZ_CHECK(!env_restored);
        release_request();
        return 0;
    }
    FUZZ_CHECK(size >= 76);
    FUZZ_CHECK(env_restored);
    std::vector<std::string> first = snapshot();

    FUZZ_CHECK(save_capture_file(saved.c_str()) == CaptureResult::capture_ok);
    std::string saved_bytes = read_file(saved);
    FUZZ_CHECK(saved_bytes.size() <= size);
    FUZZ_CHECK(load_capture_file(saved.c_str()) == CaptureResult::capture_ok);
    FUZZ_CHECK(snapshot() == first);
    FUZZ_CHECK(save_capture_file(again.c_str()) == CaptureResult::capture_ok);
    FUZZ_CHECK(read_file(again) == saved_bytes);
    release_request();
    FUZZ_CHECK(form_fields == nullptr && !env_restored);
    return 0;
}
