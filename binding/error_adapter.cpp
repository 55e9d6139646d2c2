#include "binding/error_adapter.h"

#include <cstring>

#include "system/errors.h"

namespace py = pybind11;

namespace pf {
namespace {

void set_error(PyObject* type, const char* what) {
    PyErr_SetString(type, what);
}

void set_os_error(const SysError& e) {
    // OSError(errno, strerror, filename) picks the subclass (FileNotFoundError, ...) itself.
    py::object filename = e.path.empty() ? py::none() : py::object(py::str(e.path));
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.err, std::strerror(e.err), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

// Sets the Python error for one of the core's error types; false for any other exception.
bool translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const SysError& e) {
        set_os_error(e);
    } catch (const ValueError& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const RuntimeError& e) {
        set_error(PyExc_RuntimeError, e.what());
    } catch (const FormatError& e) {
        set_error(PyExc_OSError, e.what());
    } catch (const TypeError& e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const OverflowError& e) {
        set_error(PyExc_OverflowError, e.what());
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

void register_error_adapter(py::module_& m) {
    (void)m;
    py::register_local_exception_translator([](std::exception_ptr p) {
        bool done = false;
        try {
            done = translate(p);
        } catch (py::error_already_set& e) {
            e.restore();  // building the exception itself failed: raise that error
            return;
        }
        if (!done) std::rethrow_exception(p);  // not ours: pybind11's own translators take it
    });
}

}  // namespace pf
