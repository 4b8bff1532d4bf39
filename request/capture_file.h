// A request capture file holds one request's 18 environment texts, its
// content_length and every form field, so that a request can be recorded and
// replayed later in place of the one that arrived. The file is raw records in
// the machine's byte order: a text is a 4-byte length L and L bytes without a
// zero, the 18 texts come in request_env_texts order, then content_length as
// 4 bytes, then each field's name and value; the file's end ends the fields.
#pragma once

#include "request/request.h"

enum class CaptureResult {
    capture_failed    = 0,  // the file did not open, or a write or a read failed
    capture_no_memory = 1,  // loading: memory for a form field ran out
    capture_ok        = 2,  // the file was written or loaded completely
};

// Writes the request's variables and form fields to path, creating or
// emptying it. A write that fails deletes the partial file; nothing else changes.
CaptureResult save_capture_file(const char *path, const CgiRequest &request);

// Releases the request (release_request), then loads path in its place: on
// capture_ok the texts of its variables are owned copies (env_restored) and
// its form holds the stored fields. After a failure the form is empty and the
// variables are left as the release left them. A file that ends inside a name
// record loads the fields before it. Only regular files load, and a length
// longer than the bytes left fails without taking memory for it.
CaptureResult load_capture_file(const char *path, CgiRequest &request);
