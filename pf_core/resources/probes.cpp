// Watching a website and the web server while they change: fetch a page through this server,
// ask the site's PHP who runs it, wait for the pool socket, test and reload nginx.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "system/beneath.h"
#include "system/errors.h"
#include "system/file_io.h"
#include "binding/interp.h"
#include "system/path_text.h"
#include "binding/regex.h"
#include "binding/text_arg.h"
#include "system/unique_fd.h"
#include "pf_core/core.h"
#include "pf_core/resources/http_body.h"

namespace pf::core {
namespace {

const char kCodeFormat[] = "\n__PF_CODE__%{http_code}";
const char kProbeCode[] = "<?php echo 'PFOK:' . ini_get('open_basedir');";

// Web pages come in any encoding: undecodable bytes become U+FFFD instead of failing the fetch.
std::string utf8_replacing(const std::string& bytes) {
    py::object text = py::bytes(bytes).attr("decode")("utf-8", "replace");
    return text.cast<std::string>();
}

// (code, body) for http://name<url_path> served by this server, following redirects to https.
// The body goes through a FIFO of its own rather than into the command output, so that a page
// in another encoding than UTF-8 does not make the runner's strict decoding fail, and a page of
// any size costs at most its first MiB; it is then put back in front of the code marker exactly
// as one output stream would have carried it.
py::tuple http_get(const Text& name_text, const Text& url_path, py::object timeout) {
    const std::string& name = name_text;
    BodyPipe body;
    pf_common::RunResult res = pf_common::run({"curl", "-s", "-k", "-L", "--max-redirs", "3", "--max-time",
                                               py::str(timeout), "--resolve", name + ":80:127.0.0.1", "--resolve",
                                               name + ":443:127.0.0.1", "-o", body.path(), "-w", kCodeFormat,
                                               "http://" + name + url_path.s},
                                              Check::No, timeout + py::int_(5));
    std::string output = res.output();

    std::string joined = strip_ws(decode_text(utf8_replacing(body.finish()) + "\n" + output));
    // The stripped text never ends in a newline, so "$" is its very end.
    static const Regex marker("\\n?__PF_CODE__(\\d{3})$");
    auto m = marker.search(joined);
    if (!m) return py::make_tuple(0, joined);
    return py::make_tuple(py_int(py::str(*m->group(joined, 1))), joined.substr(0, m->start()));
}

// The document root, opened without following any symbolic link that a site user could have
// planted. Below the site folder that is the site folder's own last component (whatever slashes
// follow it) and every component after it; elsewhere it is every component of the path.
UniqueFd open_doc_root(const std::string& site_folder, const std::string& root) {
    std::string rel;
    UniqueFd dir;
    if (relative_to(without_trailing_slashes(site_folder), root, rel)) {
        UniqueFd site;
        or_throw(open_no_follow(site_folder, O_RDONLY | O_DIRECTORY, site), "open", site_folder);
        or_throw(resolve_beneath_at(site.get(), rel, 0, dir), "open", rel);
        return dir;
    }
    bool absolute = !root.empty() && root[0] == '/';
    UniqueFd start(open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!start) throw_errno("open", absolute ? "/" : ".");
    rel = absolute ? root.substr(1) : root;
    or_throw(resolve_beneath_at(start.get(), rel, 0, dir), "open", rel);
    return dir;
}

// Removes the probe file from its folder when the probe ends, however it ends.
struct ProbeFileRemoval {
    int dir_fd;
    std::string name;
    ~ProbeFileRemoval() { unlinkat(dir_fd, name.c_str(), 0); }
};

// Ask the site to run a tiny PHP file. True when it ran in the site's own pool.
py::tuple probe(py::object site_id, py::object name, py::object path, py::object user) {
    for (py::handle text : {name, path, user}) text_of(text);  // the interpreter's error for a lone surrogate
    std::string root = text_of(pf_common::site_root(name, path));
    if (!is_folder(root))
        return py::make_tuple(false, "document root " + root + " not found");

    UniqueFd dir = open_doc_root(text_of(path), root);
    const std::string file_name = ".pinfold-probe-" + random_hex(6) + ".php";
    const std::string file_path = (root.back() == '/' ? root : root + "/") + file_name;
    // Exclusive and no-follow: the name is new, so nothing a site user put there is written through.
    UniqueFd fd(openat(dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_errno("open", file_path);
    ProbeFileRemoval removal{dir.get(), file_name};
    write_all(fd.get(), kProbeCode, file_path);

    uid_t owner = pf_common::uid_of(user).value_or(0);
    gid_t group = pf_common::gid_of(pf_common::web_user()).value_or(0);
    if (fchown(fd.get(), owner, group) != 0) throw_errno("fchown", file_path);
    if (fchmod(fd.get(), 0600) != 0) throw_errno("fchmod", file_path);
    fd.reset();

    const pf_core::HttpAnswer got = pf_core::http_get(name, "/" + file_name);
    const py::object& code = got.code;
    const std::string& body = got.body;
    std::string tmp = pf_core::tmp_path(site_id);
    if (code.equal(py::int_(200)) && body.rfind("PFOK:", 0) == 0 && body.find(tmp) != std::string::npos)
        return py::make_tuple(true, "");
    return py::make_tuple(false, "probe answered HTTP " + py_str(code));
}

bool wait_socket(py::object site_id, py::object secs) {
    auto now = [] { return py::object(stdlib::time.attr("time")()).cast<double>(); };
    const double deadline = now() + py_float(secs);
    while (now() < deadline) {
        if (path_exists(pf_core::sock_path(site_id))) return true;
        stdlib::time.attr("sleep")(0.3);  // releases the interpreter lock while it waits
    }
    return false;
}

py::tuple nginx_test() {
    pf_common::RunResult res = pf_common::run({pf_common::ngx_bin(), "-t"}, Check::No);
    return py::make_tuple(res.ok(), res.output());
}

void nginx_reload() {
    pf_common::run({"/etc/init.d/nginx", "reload"}, Check::No);
}

}  // namespace

void register_probes(py::module_& m) {
    m.def("http_get", &http_get, "(code, body) for http://name<url_path> served by this server, following redirects to https",
          py::arg("name"), py::arg("url_path") = "/", py::arg("timeout") = 20);
    m.def("probe", &probe, "Ask the site to run a tiny PHP file. True when it ran in the site's own pool.",
          py::arg("site_id"), py::arg("name"), py::arg("path"), py::arg("user"));
    m.def("wait_socket", &wait_socket, "True once the site socket exists, False after `secs` seconds.",
          py::arg("site_id"), py::arg("secs") = 15);
    m.def("nginx_test", &nginx_test, "(ok, output) of nginx's configuration test.");
    m.def("nginx_reload", &nginx_reload, "Reload nginx; the outcome is not reported.");
}

}  // namespace pf::core
