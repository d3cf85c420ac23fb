#pragma once
// Everything the node asks of the operating system's own file sharing and desktop, behind one interface:
// network shares of this machine, drive mappings, the hosts of the network, pins in the file manager's side
// list and desktop shortcuts. The default on this machine is the Linux backend; the Windows command backend
// builds the Windows scripts and command lines and is exercised against recording stand-ins.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/share_records.h"
#include "util/result.h"

namespace tessary::osint {

struct ShareRequest {
  std::string folder_path;
  std::string share_name;  // already of the share-name form
  std::string host;        // goes into the UNC path
  bool read_only = false;
  bool is_private = false;
};

// A share made: its name (another than the one asked for when that name serves another folder) and UNC path.
struct CreatedShare {
  std::string share_name;
  std::string unc;
};

class OsIntegration {
 public:
  virtual ~OsIntegration() = default;

  // This machine's shares (administrative ones left out), in the system's order; empty on any failure.
  virtual std::vector<files::LocalSmbShare> list_shares() = 0;
  // Upper-case UNC path -> drive letter (no colon); empty on any failure.
  virtual std::map<std::string, std::string> drive_mappings() = 0;
  // Creates (or replaces) a share; the share made, or the error text for the user.
  virtual Result<CreatedShare> create_share(const ShareRequest& request) = 0;
  // Removes a share; success only when the system no longer has it.
  virtual Result<void> remove_share(const std::string& share_name) = 0;

  // The letter used, or the error text for the user.
  virtual Result<std::string> map_drive(const std::string& unc, const std::optional<std::string>& letter,
                                        bool persistent) = 0;
  virtual Result<void> unmap_drive(const std::string& letter) = 0;
  // Host names, sorted, each once; empty on any failure.
  virtual std::vector<std::string> network_hosts() = 0;

  // Pins a folder or network path under `name`; true when it is pinned (or a fall-back link made).
  virtual bool pin(const std::string& target, const std::string& name) = 0;
  // The path of the shortcut made on the desktop, or the error text.
  virtual Result<std::string> desktop_shortcut(const std::string& target) = 0;
};

// The process-wide backend: the one set, else the Linux backend.
std::shared_ptr<OsIntegration> os_integration();
// Replaces the backend (tests); nullptr restores the default.
void set_os_integration(std::shared_ptr<OsIntegration> backend);

}  // namespace tessary::osint
