#pragma once
// The window shell's updater: it asks the update manifest (https only)
// whether a release newer than this program exists, downloads that
// release's archive into an unnamed file beside the program folder while
// hashing it, checks its minisign signature against the public key built
// into the program, and installs it over the program folder. Nothing is
// asked of the network without both a manifest address and a key.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/updater/manifest.hpp"
#include "desktop/updater/minisign.hpp"
#include "desktop/updater/version.hpp"
#include "velmo_core/descriptor.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::updater {

struct Settings {
  // The manifest's https address; empty: no updates.
  std::string endpoint;
  // The minisign public key file's text in base64; empty: no updates.
  std::string public_key;
  // CA certificates (PEM) trusted besides the system's, for a test server.
  std::string extra_ca;
  // The program file to replace; none: this process's own executable.
  std::optional<std::filesystem::path> program;
  // The largest release archive taken.
  std::uint64_t release_cap = std::uint64_t{1} << 30;
};

// The settings this program was built with.
Settings built_in();
// The settings in force: the built-in ones unless a test program replaced
// them before the desktop started.
Settings configured();
void configure(Settings settings);

// A newer release, as the manifest names it.
struct Found {
  std::string version;
  std::string url;
  std::string signature;
};

// A downloaded release whose signature checked: its archive as an open
// unnamed file, removed when this goes.
class Download {
 public:
  Download(int fd, minisign::Signature signature) : fd_(fd), signature_(std::move(signature)) {}
  int fd() const { return fd_.get(); }
  const minisign::Signature& signature() const { return signature_; }

 private:
  velmo_core::Descriptor fd_;
  minisign::Signature signature_;
};

// Each piece of a download: its length, and the length the server
// announced for the whole, when it did.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails with "Updater does not have any endpoints set." without a
  // manifest address, with the https sentence for any other scheme, and
  // without a key; `current` is this program's version.
  static velmo_core::Result<Updater, std::string> make(Settings settings, std::string_view current);

  // The newer release, or none when the manifest's is not newer.
  velmo_core::runtime::Task<velmo_core::Result<std::optional<Found>, std::string>> check() const;
  // The release's archive, its signature checked over every byte.
  velmo_core::runtime::Task<velmo_core::Result<Download, std::string>> download(
      const Found& found, OnChunk on_chunk) const;
  // Blocking: checks the signature again over what is unpacked and swaps
  // the release in for the program folder.
  velmo_core::Result<void, std::string> install(const Download& download) const;

  const std::filesystem::path& program() const { return program_; }

 private:
  Updater(Settings settings, Version current, minisign::PublicKey key,
          std::filesystem::path program, velmo_core::http::Client client)
      : settings_(std::move(settings)),
        current_(std::move(current)),
        key_(key),
        program_(std::move(program)),
        client_(std::move(client)) {}

  Settings settings_;
  Version current_;
  minisign::PublicKey key_;
  std::filesystem::path program_;
  velmo_core::http::Client client_;
};

// Starts `program` in this process's place with `args` (argv[0] first): the
// files this process holds open are closed on the way (all but the standard
// streams). Returns only on failure, with the system's words.
std::string exec_program(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

}  // namespace desktop::updater
