/*
 * Takes the capabilities that override folder modes from the calling thread for a scope, or from a
 * process and its later programs for good. The scoped form saves the thread's sets, lowers them
 * and puts them back on destruction.
 */
#include "folder_modes.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessary::test {

namespace {

constexpr unsigned OVERRIDES = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool capget(__user_cap_data_struct* data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool capset(__user_cap_data_struct* data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

FolderModesBind::FolderModesBind() {
  if (!capget(saved_)) return;
  __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) reduced[i] = saved_[i];
  // Only the effective set is lowered. The permitted set keeps both bits, which is what lets the
  // destructor raise them again.
  reduced[0].effective &= ~OVERRIDES;
  changed_ = capset(reduced);
}

FolderModesBind::~FolderModesBind() {
  if (changed_) capset(saved_);
}

bool drop_folder_override_for_good() {
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

}  // namespace tessary::test
