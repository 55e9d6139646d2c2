#include "binding/error_adapter.h"
#include "pf_api/api.h"

namespace pf::api {
ModuleRef C;
ModuleRef K;
ModuleRef self;
}

PYBIND11_MODULE(pf_api, m) {
    using namespace pf::api;
    self.capture(m);
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Pinfold API: the methods aaPanel calls (POST /plugin?action=a&name=pinfold&s=<method>).";
    pf::register_error_adapter(m);
    C.import_as(m, "C", "pf_common");
    K.import_as(m, "K", "pf_core");
    register_reply(m);
    register_request_args(m);
    register_server_facts(m);
    register_api_class(m);
}
