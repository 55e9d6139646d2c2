#pragma once
// A typed view over one website's state record: the getters read and the setters write the
// record itself, in place, so the state document, its file and every caller see the same keys
// and values, and keys this view does not know stay as they are.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "binding/interp.h"
#include "pf_core/door.h"
#include "system/file_io.h"

namespace pf::pf_core {

class SiteRecord {
public:
    explicit SiteRecord(py::handle rec) : rec_(py::reinterpret_borrow<py::object>(rec)) {}
    const py::object& object() const { return rec_; }

    // What isolate records of a website, as the fields of a new record.
    struct Values {
        py::object id, name, path;
        std::string user;
        py::object uid, php, php_inc, limits;
        py::list ftp;
        bool ext_include_added = false;
        py::object http_before, http_after;
        std::string warning;
        py::object isolated_at, stamp;
        std::optional<FolderId> folder_id;  // absent when the folder could not be examined
    };
    // A new record: the keys every record has, in the order that the state file and the isolate
    // reply keep; the folder's identity last, when known.
    static py::dict create(const Values& v) {
        py::dict rec;
        rec["id"] = v.id;
        rec["name"] = v.name;
        rec["path"] = v.path;
        rec["user"] = v.user;
        rec["uid"] = v.uid;
        rec["php"] = v.php;
        rec["php_inc"] = v.php_inc;
        rec["limits"] = v.limits;
        rec["ftp"] = v.ftp;
        rec["ext_include_added"] = v.ext_include_added;
        rec["http_before"] = v.http_before;
        rec["http_after"] = v.http_after;
        rec["warning"] = v.warning;
        rec["isolated_at"] = v.isolated_at;
        rec["stamp"] = v.stamp;
        if (v.folder_id) SiteRecord(rec).set_folder_id(*v.folder_id);
        return rec;
    }

    // Kept by isolate, never changed: a missing one is a KeyError.
    SiteId id() const { return SiteId(at("id")); }
    py::object raw_id() const { return at("id"); }
    py::object path() const { return at("path"); }
    py::object user() const { return at("user"); }

    // aaPanel's name of the website, followed on a rename; handed on as stored.
    py::object name() const { return at("name"); }
    std::string name_text() const { return py_str(name()); }
    void set_name(py::handle name) { put("name", name); }

    // The PHP version and include file the unit and hook are built for (None when unknown).
    py::object php() const { return find("php"); }
    py::object php_inc() const { return find("php_inc"); }
    void set_php(py::handle php) { put("php", php); }
    void set_php_inc(py::handle inc) { put("php_inc", inc); }

    py::object limits() const { return find("limits"); }
    void set_limits(py::handle lim) { put("limits", lim); }

    // Whether isolate added the extension include line (and so may take it out again).
    bool ext_include_added() const { return py_truth(find("ext_include_added")); }
    void set_ext_include_added() { put("ext_include_added", py::bool_(true)); }

    // A website aaPanel switched to static: its pool stopped until PHP comes back.
    bool paused_static() const {
        py::object paused = find("paused");
        return PyUnicode_Check(paused.ptr()) && paused.cast<std::string>() == "static";
    }
    void set_paused_static() { put("paused", py::str("static")); }
    void clear_paused() { rec_.attr("__delitem__")("paused"); }

    // aaPanel's folder of the website where it is not the recorded one, as the action log was
    // last told; absent while the two agree.
    bool moved() const { return rec_.contains("moved_to"); }
    py::object moved_to() const { return find("moved_to"); }
    void set_moved_to(py::handle path) { put("moved_to", path); }
    void clear_moved_to() { rec_.attr("__delitem__")("moved_to"); }

    // The site folder's device and inode at isolation, which follow it through a rename; absent
    // from records made before they were kept.
    std::optional<FolderId> folder_id() const {
        py::object dev = find("path_dev"), ino = find("path_ino");
        if (!PyLong_Check(dev.ptr()) || !PyLong_Check(ino.ptr())) return std::nullopt;
        return FolderId{dev.cast<dev_t>(), ino.cast<ino_t>()};
    }
    void set_folder_id(const FolderId& id) {
        put("path_dev", py::int_(id.dev));
        put("path_ino", py::int_(id.ino));
    }

    // Set by an un-isolation that could not delete the site user, so that the record stays and
    // the next un-isolation finishes; absent otherwise.
    bool unisolating() const { return rec_.contains("unisolating"); }
    void set_unisolating() { put("unisolating", py::bool_(true)); }
    void clear_unisolating() {
        if (unisolating()) rec_.attr("__delitem__")("unisolating");
    }

    // The FTP accounts moved onto the site user, each {user, uid, gid} with the ids from before.
    py::object ftp() const { return find("ftp"); }
    // A null list is replaced too: a moved account left unrecorded could never go back.
    void add_ftp(py::handle login, py::handle uid, py::handle gid) {
        if (find("ftp").is_none()) put("ftp", py::list());
        rec_[py::str("ftp")].attr("append")(ftp_entry(login, uid, gid));
    }
    // One entry of ftp(): the account's login and its ids from before.
    class FtpEntry {
    public:
        explicit FtpEntry(py::handle entry) : entry_(py::reinterpret_borrow<py::object>(entry)) {}
        py::object login() const { return entry_[py::str("user")]; }
        py::object uid() const { return entry_[py::str("uid")]; }
        py::object gid() const { return entry_[py::str("gid")]; }

    private:
        py::object entry_;
    };
    static py::dict ftp_entry(py::handle login, py::handle uid, py::handle gid) {
        py::dict entry;
        entry["user"] = login;
        entry["uid"] = uid;
        entry["gid"] = gid;
        return entry;
    }

private:
    py::object at(const char* key) const { return rec_[py::str(key)]; }
    py::object find(const char* key) const { return rec_.attr("get")(key); }
    void put(const char* key, py::handle value) { rec_[py::str(key)] = value; }

    py::object rec_;
};

}  // namespace pf::pf_core
