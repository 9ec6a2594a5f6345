// feed_status: classes for checking the status of the product's packages. A package stanza becomes
// a `Package`; a whole index text becomes a `PackageIndex` of records by name with each name's head
// version; `Dpkg` reads the installed packages of the maker and `Ppa` the product's archive index.
// Records and indexes belong to the thread that builds them; RELEASE_DATA() may be read from any
// thread once it has been loaded.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace trel::feed_status {

// The maker word that selects the system's own installed packages (any letter case).
constexpr std::string_view MAKER_WORD = "Brixana";
// Messages of the two archive failures that the comparison absorbs.
constexpr std::string_view NO_PPA_SETUP_MESSAGE = "No TREL PPA setup";
constexpr std::string_view UNABLE_TO_FETCH_MESSAGE = "Unable to fetch packages from PPA";

// The archive is not set up or its index cannot be obtained; the only failure of `Ppa` that the
// comparison catches.
class PpaUnavailable : public Error {
 public:
  using Error::Error;
};

// The host's release data ("/etc/os-release", setting OS_RELEASE_PATH), read on the first call and
// kept for the life of the process. Throws NotFound when the file cannot be read (the call is then
// retried on the next use). Thread-safe.
const std::map<std::string, std::string>& RELEASE_DATA();

// Reads a release file: key=value rows with double-quoted values unquoted. Throws NotFound when the
// file cannot be read.
std::map<std::string, std::string> read_release_file(const std::string& path);
// The rows of a release text: "=" separates fields, double quotes enclose a field (two in a row stand
// for one); each row's second field is stored under its first; rows with fewer fields are passed over.
std::map<std::string, std::string> parse_release_text(std::string_view text);

// True when `version` is a well-formed Debian version: [epoch:]upstream[-revision], no blanks.
bool is_valid_version(std::string_view version);
// Debian's version order (epoch, upstream, revision; "~" sorts before everything, even the end):
// negative, zero or positive as a is lower than, equal to or higher than b. Both must be valid.
int compare_versions(std::string_view a, std::string_view b);

// One version of one package, made from one stanza. Immutable.
class Package {
 public:
  // Reads the "Package" and "Version" lines ("key: value"; a later line replaces an earlier one).
  // Throws DecodeError when the stanza has no name, no version or a version that is not valid.
  explicit Package(std::string ppa_string);

  // True when the text holds both "Package:" and "Version:" anywhere.
  static bool is_valid_setup_string(std::string_view string);

  const std::string& name() const { return name_; }
  // The version as reported: the "Version" value up to its first "+".
  const std::string& version() const { return version_; }
  // The whole "Version" value, which puts records in order.
  const std::string& full_version() const { return full_version_; }

  // True when this record's version is lower than the other's in Debian's order.
  bool operator<(const Package& other) const;

 private:
  std::string raw_string_;    // the stanza as given
  std::string name_;          // value of the "Package" line
  std::string version_;       // reported version
  std::string full_version_;  // ordering key
};

// The records of one index text, grouped by name in the order of each name's first stanza.
class PackageIndex {
 public:
  using Records = std::vector<std::pair<std::string, std::vector<Package>>>;

  // Replaces the records with those of `packages_string`, cut into stanzas at every "\n\n". Stanzas
  // without "Package:" and "Version:" are passed over; one that still does not make a record is
  // skipped with a warning.
  void parse_packages(std::string_view packages_string);

  // Each name's head version: the highest by Debian's order; among equals, the later stanza's.
  std::map<std::string, std::string> head_versions() const;

  const Records& packages() const { return packages_; }
  std::vector<std::string> names() const;

 private:
  Records packages_;
};

// The installed packages of the maker: dpkg-query lists every package with its maintainer, the
// lines that hold the maker word name the packages, and one "dpkg -s" run gives their stanzas.
// Throws ProcessError when dpkg-query cannot be started.
class Dpkg : public PackageIndex {
 public:
  Dpkg();
};

// The lines of dpkg-query's output that name the maker's packages, and the names they give: the
// standard output lines holding the maker word, then every error-output line; only lines holding
// ", " name a package (the text before their first ",").
std::vector<std::string> maker_package_names(std::string_view query_out, std::string_view query_err);

// The product's archive index for the host's release, fetched over HTTPS (certificate verified,
// PPA_CA_FILE) or, when no answer comes, apt's cached copy. Throws PpaUnavailable with
// NO_PPA_SETUP_MESSAGE when the source list is missing, with UNABLE_TO_FETCH_MESSAGE for an answer
// other than 200, an index over MAX_PPA_INDEX_BYTES, or no answer and no cached copy; DecodeError
// when a fetched index is not UTF-8.
class Ppa : public PackageIndex {
 public:
  Ppa();
};

// The archive channel named in a source list: the text after the last "<host>/" (or the whole text
// when the host does not occur), up to the first "/" or blank.
std::string channel_of(std::string_view source_list, std::string_view host);

}  // namespace trel::feed_status
