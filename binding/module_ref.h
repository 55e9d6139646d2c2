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

// One of the interpreter's own modules, imported on its first use and kept like a ModuleRef, so
// no call imports it again. Not captured at load: the minute task would then import json, re,
// shutil and subprocess at every start (about 10 ms, more than the rest of its start) for calls
// it seldom makes. Attributes are looked up at call time, so a replaced time.sleep is seen.
class StdModule {
public:
    explicit constexpr StdModule(const char* name) : name_(name) {}
    pybind11::object attr(const char* name) {
        if (!ref_.handle()) ref_.capture(pybind11::module_::import(name_));
        return ref_.attr(name);
    }

private:
    const char* name_;
    ModuleRef ref_;
};

// Each extension module holds its own of these, as it does its door's ModuleRef.
namespace stdlib {
inline StdModule builtins{"builtins"};
inline StdModule json{"json"};
inline StdModule operator_{"operator"};
inline StdModule os{"os"};
inline StdModule os_path{"os.path"};
inline StdModule re{"re"};
inline StdModule shutil{"shutil"};
inline StdModule subprocess{"subprocess"};
inline StdModule time{"time"};
}  // namespace stdlib

}  // namespace pf
