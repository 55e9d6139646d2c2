#pragma once
// The FTP account file read once for a whole reconcile pass.
#include <memory>
#include <string>
#include <vector>

namespace pf::core {

// While one lives, `ftp_users_for` reads the account file on its first call only and answers
// every later call from that reading, and `ftp_set` keeps the reading in step with its moves.
// What aaPanel changes in the file meanwhile is seen by the next pass.
class FtpAccountsForPass {
public:
    FtpAccountsForPass();
    ~FtpAccountsForPass();
    FtpAccountsForPass(const FtpAccountsForPass&) = delete;
    FtpAccountsForPass& operator=(const FtpAccountsForPass&) = delete;

private:
    struct Reading;
    std::unique_ptr<Reading> reading_;
};

// Logins of the accounts in the account file whose uid field is `uid`, in file order.
std::vector<std::string> ftp_logins_with_uid(const std::string& uid);

}  // namespace pf::core
