// Local destinations of every kind a copy may meet, and a description of
// one that changes whenever anything a person would notice changes: its
// type, bytes, mode, owner, identity, a link's target and that target.
#pragma once

#include <string>
#include <vector>

namespace ct
{

enum class dest_kind { absent, bytes, link, dangling, hardlinked, fifo, device };

inline constexpr dest_kind ALL_DEST_KINDS[] = {dest_kind::absent,   dest_kind::bytes,      dest_kind::link,
                                               dest_kind::dangling, dest_kind::hardlinked, dest_kind::fifo,
                                               dest_kind::device};

const char *kind_name(dest_kind kind);

// Lays a destination of the kind at dir/name (a link, dangling or not, points
// to dir/name.target, a hard-linked file has the second name dir/name.other).
// Returns its path, or "" when it cannot be made here
// (a device node needs root).
std::string make_dest(const std::string &dir, const std::string &name, dest_kind kind);

// The description of whatever is at path now ("absent" when nothing is).
std::string dest_state(const std::string &path);

// The names in dir, sorted.
std::vector<std::string> dir_names(const std::string &dir);

} // namespace ct
