/*
 * Builds the pf_common extension module: it captures the module object, turns off generated
 * signature lines in docstrings, sets the module's doc text, and then installs the error adapter
 * and each group of operations in turn.
 */
#include "binding/error_adapter.h"
#include "pf_common/common.h"

PYBIND11_MODULE(pf_common, m) {
    using namespace pf::common;
    pf::pf_common::ref.capture(m);
    // Each operation's __doc__ is its own text alone, without a generated signature line.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Pinfold shared helpers: paths, JSON store, commands, aaPanel site lookups.";
    pf::register_error_adapter(m);
    register_paths(m);
    register_runner(m);
    register_accounts(m);
    register_action_log(m);
    register_json_writer(m);
    register_json_reader(m);
    register_state(m);
    register_change_lock(m);
    register_panel_sites(m);
    register_nginx_conf(m);
    register_ext_include(m);
}
