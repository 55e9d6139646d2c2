#pragma once
// The interpreter's own semantics, called through the C API rather than re-implemented.
// Every function here needs the interpreter lock.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace pf {

namespace py = pybind11;

// int(x): integers as they are, floats truncated, text parsed as the interpreter parses it.
py::int_ py_int(py::handle x);
// int(x) as a 64-bit integer (OverflowError beyond it).
long long py_int64(py::handle x);
// float(x).
double py_float(py::handle x);
// round(x, ndigits) on a float.
double py_round(double x, int ndigits);
// str(x).
std::string py_str(py::handle x);
// The truth of x, as `if x:` sees it.
bool py_truth(py::handle x);
// A number of seconds as time arithmetic takes it: int, float or anything with __float__ or
// __index__; text is a TypeError.
double py_seconds(py::handle x);

// os.path.realpath(path): links that exist resolved, the rest kept as written; never fails.
std::string py_realpath(py::handle path);

// Text read from a file: strict UTF-8 (UnicodeDecodeError as the interpreter raises it), then
// CR LF and lone CR turned into LF. Returns the UTF-8 text.
std::string decode_text(std::string_view bytes);
// The text of the file at `path`, decoded as decode_text does. Throws SysError.
std::string read_text_file(const std::string& path);
// Strict UTF-8 decoding of command output or other bytes, without newline translation.
std::string decode_utf8(std::string_view bytes);

// str.splitlines(keepends) over UTF-8 text.
std::vector<std::string> splitlines(const std::string& text, bool keepends);
// str.strip() with no argument: every white-space character the interpreter knows.
std::string strip_ws(const std::string& text);

}  // namespace pf
