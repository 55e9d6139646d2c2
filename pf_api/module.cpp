/*
 * Builds the pf_api module: captures it, installs the error adapter, imports pf_common and pf_core
 * as C and K, then defines its functions and API class.
 */
#include "binding/error_adapter.h"
#include "pf_api/api.h"

PYBIND11_MODULE(pf_api, m) {
    using namespace pf::api;
    pf::pf_api::ref.capture(m);
    py::options options;
    // Docstrings keep only their own text, without pybind11's generated signature lines.
    options.disable_function_signatures();
    m.doc() = "Pinfold API: the methods aaPanel calls (POST /plugin?action=a&name=pinfold&s=<method>).";
    pf::register_error_adapter(m);
    pf::pf_common::ref.import_as(m, "C", "pf_common");
    pf::pf_core::ref.import_as(m, "K", "pf_core");
    register_reply(m);
    register_request_args(m);
    register_server_facts(m);
    register_api_class(m);
}
