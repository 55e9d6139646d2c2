#pragma once
// The door to pf_common: one small wrapper per function or constant, for the other modules and
// for pf_common itself. Each looks its name up on the module when it is called, so a caller that
// replaces `pf_common.run` or `pf_common.WORK` changes what every module sees; each converts its
// arguments and its answer here, once.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "binding/interp.h"
#include "binding/module_ref.h"

namespace pf::pf_common {

namespace py = pybind11;

// The module object, captured when the module that includes this was loaded (each module keeps
// its own copy: pf_common by itself, the others when they import it).
inline ModuleRef ref;

// ---- constants --------------------------------------------------------------------------------

inline std::string panel() { return ref.text("PANEL"); }
inline std::string pools() { return ref.text("POOLS"); }
inline std::string tmp() { return ref.text("TMP"); }
inline std::string logs() { return ref.text("LOGS"); }
inline std::string work() { return ref.text("WORK"); }
inline std::string snap() { return ref.text("SNAP"); }
inline std::string unit_dir() { return ref.text("UNIT_DIR"); }
inline std::string slice() { return ref.text("SLICE"); }
inline std::string ext_name() { return ref.text("EXT_NAME"); }
inline std::string lock_file() { return ref.text("LOCK_FILE"); }
inline std::string ngx_vhost() { return ref.text("NGX_VHOST"); }
inline std::string ngx_ext() { return ref.text("NGX_EXT"); }
inline std::string ext_mark() { return ref.text("EXT_MARK"); }
inline std::string php_inc_re() { return ref.text("PHP_INC_RE"); }
inline std::string state_file() { return ref.text("STATE_FILE"); }
// As the module holds it, for the reader that takes any path and never fails.
inline py::object state_file_value() { return ref.attr("STATE_FILE"); }
inline std::string log_file() { return ref.text("LOG_FILE"); }
inline std::string web_user() { return ref.text("WEB_USER"); }
inline std::string ftp_pw() { return ref.text("FTP_PW"); }
inline std::string ftp_passwd() { return ref.text("FTP_PASSWD"); }
inline std::string ftp_pdb() { return ref.text("FTP_PDB"); }
inline std::string ngx_bin() { return ref.text("NGX_BIN"); }
inline std::string ngx_conf_dir() { return ref.text("NGX_CONF_DIR"); }
// A text constant named at run time (a table of folders).
inline std::string text_constant(const char* name) { return ref.text(name); }

// ---- the command runner -----------------------------------------------------------------------

// Whether a command's failure raises (`check=True`) or is answered with its code.
enum class Check { No, Yes };

// An argument list for `run`. Words are text, or values handed on as the caller holds them.
class Argv {
public:
    struct Word {
        py::object value;
        Word(const char* s) : value(py::str(s)) {}
        Word(const std::string& s) : value(py::str(s)) {}
        Word(py::handle h) : value(py::reinterpret_borrow<py::object>(h)) {}
        Word(const py::object& o) : value(o) {}
    };
    Argv(std::initializer_list<Word> words) {
        for (const Word& w : words) list_.append(w.value);
    }
    Argv& operator<<(const Word& w) {
        list_.append(w.value);
        return *this;
    }
    const py::list& list() const { return list_; }

private:
    py::list list_;
};

// `run`'s answer (code, output), read when asked: a caller that ignores it never reads it.
class RunResult {
public:
    explicit RunResult(py::object answer) : answer_(std::move(answer)) {}
    int code() const { return py::object(answer_[py::int_(0)]).cast<int>(); }
    bool ok() const { return code() == 0; }
    std::string output() const { return py_str(answer_[py::int_(1)]); }

private:
    py::object answer_;
};

// Every outside program starts here. `timeout` is handed on as given; none leaves run's default.
inline RunResult run(const Argv& argv, Check check, py::handle timeout = py::handle()) {
    py::object fn = ref.attr("run");
    py::bool_ checked(check == Check::Yes);
    if (!timeout) return RunResult(fn(argv.list(), py::arg("check") = checked));
    return RunResult(fn(argv.list(), py::arg("check") = checked, py::arg("timeout") = timeout));
}

// ---- the action log, paths and the state document ---------------------------------------------

// `log` itself, for the engine's operations to take as their default log callable.
inline py::object log_callable() { return ref.attr("log"); }
inline py::object tail_log(int n) { return ref.attr("tail_log")(n); }
inline void ensure_dirs() { ref.attr("ensure_dirs")(); }

inline py::object read_json(py::handle path, py::handle fallback) { return ref.attr("read_json")(path, fallback); }
inline void write_json(const std::string& path, py::handle data, bool secret) {
    ref.attr("write_json")(path, data, py::arg("secret") = secret);
}
inline py::object load_state() { return ref.attr("load_state")(); }
inline void save_state(py::handle st) { ref.attr("save_state")(st); }
// The change lock as a context manager for with_block; no time-out given keeps lock's own.
inline py::object lock() { return ref.attr("lock")(); }
inline py::object lock(int timeout) { return ref.attr("lock")(py::arg("timeout") = timeout); }

// ---- users ------------------------------------------------------------------------------------

// A uid or gid as pf_common answers it: nothing when there is no such name.
inline std::optional<id_t> id_answer(const py::object& answer) {
    if (answer.is_none()) return std::nullopt;
    return answer.cast<id_t>();
}
// The interpreter's value of such an answer again: None or the number.
inline py::object id_object(const std::optional<id_t>& id) {
    return id ? py::object(py::int_(*id)) : py::object(py::none());
}
// uid_of's and gid_of's answers as the interpreter holds them, for callers that keep them.
inline py::object uid_answer(py::handle user) { return ref.attr("uid_of")(user); }
inline py::object gid_answer(py::handle group) { return ref.attr("gid_of")(group); }
inline std::optional<uid_t> uid_of(py::handle user) { return id_answer(uid_answer(user)); }
inline std::optional<gid_t> gid_of(py::handle group) { return id_answer(gid_answer(group)); }
inline std::optional<uid_t> uid_of(const std::string& user) { return uid_of(py::str(user)); }
inline std::optional<gid_t> gid_of(const std::string& group) { return gid_of(py::str(group)); }

// ---- aaPanel's websites -----------------------------------------------------------------------

// One website of aaPanel's list as pf_common gives it; a missing key is a KeyError.
class PanelSite {
public:
    explicit PanelSite(py::handle site) : site_(py::reinterpret_borrow<py::object>(site)) {}
    py::object id() const { return site_[py::str("id")]; }
    py::object name() const { return site_[py::str("name")]; }
    py::object path() const { return site_[py::str("path")]; }
    py::object type() const { return site_[py::str("type")]; }

private:
    py::object site_;
};

// The state document's `sites`: state records by the decimal text of their site id.
inline py::object sites_of(py::handle st) { return st[py::str("sites")]; }

inline py::object aa_sites() { return ref.attr("aa_sites")(); }
inline py::object aa_site(py::handle site_id) { return ref.attr("aa_site")(site_id); }
struct PanelList {
    py::object sites;
    bool readable;
};
inline PanelList aa_sites_checked() {
    py::object answer = ref.attr("aa_sites_checked")();
    return {answer[py::int_(0)], py_truth(answer[py::int_(1)])};
}
inline py::object sites_from_db() { return ref.attr("_sites_from_db")(); }

// ---- a website's nginx configuration ----------------------------------------------------------

// (version, include file) of the website's first PHP include; both None when it has none.
struct PhpInclude {
    py::object version;
    py::object include;
};
inline PhpInclude php_include(py::handle name) {
    py::object pair = ref.attr("php_include")(name);
    return {pair[py::int_(0)], pair[py::int_(1)]};
}
inline py::object php_version(py::handle name) { return ref.attr("php_version")(name); }
inline py::object site_conf(py::handle name) { return ref.attr("site_conf")(name); }
inline py::object site_root(py::handle name, py::handle path) { return ref.attr("site_root")(name, path); }
inline bool nginx_ok() { return py_truth(ref.attr("nginx_ok")()); }
inline bool ext_included_before_php(py::handle name) { return py_truth(ref.attr("ext_included_before_php")(name)); }
// True when the line was added, false when it was there already.
inline bool add_ext_include(py::handle name) { return py_truth(ref.attr("add_ext_include")(name)); }
inline void remove_ext_include(py::handle name) { ref.attr("remove_ext_include")(name); }

}  // namespace pf::pf_common
