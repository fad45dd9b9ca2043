/*
 * Drives the minisign command-line program through files in the key's directory: the constructor
 * makes the key pair and keeps the public text in memory, and each signature writes the data to a
 * message file, runs the program on it and reads back the signature file. A run that cannot start
 * or exits non-zero throws.
 */
#include "support/minisign_tool.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace dhv::test {
namespace {

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once; standard error stays inherited, so the
  // program's complaints reach the test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

MinisignKey::MinisignKey(const std::filesystem::path& dir, const std::string& name)
    : dir_(dir), pub_path_(dir / (name + ".pub")), key_path_(dir / (name + ".key")) {
  run({"minisign", "-G", "-f", "-W", "-p", pub_path_.string(), "-s", key_path_.string()});
  pub_file_ = read_file(pub_path_);
}

std::string MinisignKey::public_key_config() const {
  return base64_encode(pub_file_);
}

std::string MinisignKey::sign(std::string_view data, bool legacy, const std::string& trusted_comment) const {
  // Shared by all keys in the process, so two keys in one directory never reuse a message name.
  static std::atomic<int> counter{0};
  auto msg = dir_ / ("msg" + std::to_string(counter++));
  auto sig = msg;
  sig += ".minisig";
  // The temporary stream closes at the end of this statement, which flushes the data before
  // minisign reads it.
  std::ofstream(msg, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::vector<std::string> args{"minisign", "-S",         "-s", key_path_.string(),
                                "-m",       msg.string(), "-x", sig.string()};
  if (legacy) args.push_back("-l");
  if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
  run(args);
  return read_file(sig);
}

std::string base64_encode(std::string_view data) {
  // The length counts a terminating NUL: 3 bytes need 5 characters here and leave 4 after the
  // resize.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace dhv::test
