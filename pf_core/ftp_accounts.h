#pragma once
// The FTP account file read once for a whole reconcile pass.
#include <memory>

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

}  // namespace pf::core
