#pragma once
// Folder modes that bar root too. Tests run as root, whose capabilities read and search any folder whatever its
// mode; these take those two capabilities away, so that a folder set to mode 000 cannot be opened, as it could
// not by another user.

#include <linux/capability.h>

namespace tessary::test {

// While alive, the calling thread (only it) works without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.
class FolderModesBind {
 public:
  FolderModesBind();
  ~FolderModesBind();
  FolderModesBind(const FolderModesBind&) = delete;
  FolderModesBind& operator=(const FolderModesBind&) = delete;

 private:
  __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
  bool changed_ = false;
};

// For a child process before it runs a program: that program and everything it starts never get the two
// capabilities. Async-signal-safe; false when the system refused.
bool drop_folder_override_for_good();

}  // namespace tessary::test
