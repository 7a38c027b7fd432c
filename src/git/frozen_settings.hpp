#pragma once
// What git reads from outside a work checkout when it looks at it, fixed once
// before the assistant's first turn. The assistant runs as the person and can
// write the person's configuration (`~/.gitconfig`, the XDG and system
// files) and the global ignore and attributes files: an `*` written into
// `~/.config/git/ignore` would hide every new file from the sweep, and a
// file written in one turn and removed in the next would change what the
// status lists without touching the checkout. So ovrin reads them once, keeps
// their bytes in sealed memory files that no process can change, and every
// one of its steps on the checkout reads only those.

#include "git/libgit.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::git {

// The configuration of every level but the checkout's own file, its includes
// resolved, plus the contents of the global ignore file and of the system
// and global attributes files in effect, as they were when taken.
// `core.excludesFile` and `core.attributesFile` name the sealed copies (an
// empty one where the person has none, so libgit2 never falls back to the
// XDG defaults); `core.trustctime` is true, the status-change time being the
// one stat field only the kernel sets; `core.filemode` and `core.symlinks`
// are true, as git's probe finds them on the checkout's file system. Copies
// share the sealed files.
class FrozenSettings {
public:
  // Reads the settings now. Throws when the sealed files cannot be made.
  static std::shared_ptr<const FrozenSettings> take();

  // A configuration reading only the sealed files, for one repository
  // handle.
  Config configuration() const;

  // The bytes of the sealed copies, for tests and `ovrin doctor`. The
  // attributes are the system file's rules followed by the global file's,
  // so that, as in git, a global rule wins over a system one.
  const std::string& ignore_rules() const { return ignore_; }
  const std::string& attributes() const { return attributes_; }

  struct Sealed;
  FrozenSettings(std::shared_ptr<const Sealed> config, std::shared_ptr<const Sealed> overrides,
                 std::shared_ptr<const Sealed> ignore, std::shared_ptr<const Sealed> attributes,
                 std::string ignore_text, std::string attributes_text);

private:
  std::shared_ptr<const Sealed> config_, overrides_, ignore_file_, attributes_file_;
  std::string ignore_, attributes_;
};

} // namespace ovrin::git
