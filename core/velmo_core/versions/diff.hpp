#pragma once
// What differs between two states of one app's definition, in short English
// sentences, each marked when it can lose data or take access away. Pure
// functions on values in memory: safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/bundle.hpp"
#include "velmo_core/versions/versions.hpp"

namespace velmo_core::versions {

// A definition bundle in the form that is compared: app.json parsed (its
// member order kept), the files under scripts/ and templates/, and the
// migrations' file names in number order. Fails with "no app.json",
// "app.json: {the JSON reader's message}" or the migration reader's text.
Result<Snapshot, std::string> snapshot_of(const model::Bundle& bundle);

// The changes from `old_side` to `new_side`, area by area: app, tables,
// roles, access, screens, blocks, scripts, files, theme, migrations. Never
// fails: a member of an unexpected type counts as missing.
std::vector<Change> diff(const Snapshot& old_side, const Snapshot& new_side);

// Marks each added migration whose SQL, upper-cased, holds DROP or DELETE
// FROM followed by any white space as destructive, with ": it drops or
// deletes data" appended to its summary. Paths the bundle lacks stay as they are.
void mark_dropping_in(std::vector<Change>& changes, const model::Bundle& bundle);

// The definition a rollback installs: the current migrations (applied to the
// data, never rolled back), the snapshot's model as pretty app.json with a
// final line feed, and the snapshot's scripts and templates.
model::Bundle restored(const model::Bundle& current, const Snapshot& snapshot);

// The keys of `a` in order, then those only `b` has; a non-object has none.
std::vector<std::string> keys(const json::Value& a, const json::Value& b);
// The keys of keys(a, b) outside `ignored` whose values differ.
std::vector<std::string> differing(const json::Value& a, const json::Value& b,
                                   const std::vector<std::string_view>& ignored);
// The texts of a's `services` that b's lack, in a's order, repeats kept.
std::vector<std::string> services(const json::Value& a, const json::Value& b);
// "" or ", using `mail` (sends e-mails (mail.send)) and `x`": each name in
// backticks, with its description in brackets when it has one.
std::string using_services(const std::vector<std::string>& names);

// One block of a screen: its id, its screen, its JSON Pointer and its
// content without its children.
struct BlockEntry {
  std::string id;
  std::string screen;
  std::string path;
  json::Value content;
};
// The blocks of every screen, screens in the model's order.
std::vector<BlockEntry> blocks(const json::Value& model);

// Adds the blocks under `node` (a body or a block's children): every
// element with a text `id`, and the children (and tabs' children) of every
// element, whether it has one or not.
void walk_blocks(const json::Value& node, const std::string& screen, const std::string& path,
                 std::vector<BlockEntry>& entries);

// JSON equality: key order doesn't count, an integer never equals a
// number written with a fraction.
bool same(const json::Value& a, const json::Value& b);
// Lines as a line reader counts them: a final line feed starts no new line.
std::size_t line_count(std::string_view text);

}  // namespace velmo_core::versions
