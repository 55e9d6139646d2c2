#pragma once
// A module object captured when the module was loaded. Attributes are looked up on it at call
// time, so a caller that replaces `pf_common.run` or `pf_common.WORK` changes what everyone sees.
#include <pybind11/pybind11.h>

#include <string>

#include "system/errors.h"

namespace pf {

class ModuleRef {
public:
    void capture(pybind11::handle m) {
        m.inc_ref();  // kept for the life of the process, like the interpreter's own module table
        ptr_ = m.ptr();
    }
    // Load the module `name`, bind it on `m` as `alias` and capture it.
    void import_as(pybind11::module_& m, const char* alias, const char* name) {
        pybind11::module_ imported = pybind11::module_::import(name);
        capture(imported);
        m.attr(alias) = imported;
    }
    pybind11::handle handle() const { return ptr_; }
    pybind11::object attr(const char* name) const { return pybind11::handle(ptr_).attr(name); }
    // A text constant, as the interpreter would see it: anything else is a TypeError.
    std::string text(const char* name) const {
        pybind11::object v = attr(name);
        if (!PyUnicode_Check(v.ptr()))
            throw TypeError(std::string(name) + " must be str, not " + Py_TYPE(v.ptr())->tp_name);
        return v.cast<std::string>();
    }

private:
    PyObject* ptr_ = nullptr;
};

}  // namespace pf
