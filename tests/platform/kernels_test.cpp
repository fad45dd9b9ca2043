// CRC-64, the bounded channel, read-only mapping, the disk listing and growing buffers.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/channel.hpp"
#include "platform/crc64.hpp"
#include "platform/disks.hpp"
#include "platform/huge_pages.hpp"
#include "platform/mmap.hpp"
#include "support/fake_app.hpp"

namespace dhv {
namespace {

// Bit-at-a-time reference of the same CRC, to check the sliced version on every length and alignment.
std::uint64_t crc64_reference(std::string_view s) {
  std::uint64_t crc = 0;
  for (unsigned char c : s) {
    crc ^= c;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x95ac9329ac4bc9b5ull : crc >> 1;
  }
  return crc;
}

TEST(ReserveBuffer, KeepsTheBytesAndMovesThemRarelyWhileGrowing) {
  std::vector<unsigned char> v{1, 2, 3};
  std::size_t moves = 0;
  const unsigned char* at = v.data();
  // Grown a MiB at a time to 24 MiB, as a buffer fed piece by piece: a doubling vector would move about
  // once per size class; half again to spare must not move it more often than that.
  for (std::size_t n = 1 << 20; n <= (std::size_t{24} << 20); n += 1 << 20) {
    reserve_buffer(v, n);
    ASSERT_GE(v.capacity(), n);
    ASSERT_EQ(v.size(), 3u);
    if (v.data() != at) ++moves, at = v.data();
  }
  EXPECT_EQ(v, (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_LE(moves, 8u);
  reserve_buffer(v, 10);  // never shrinks
  EXPECT_GE(v.capacity(), std::size_t{24} << 20);
  EXPECT_EQ(v.data(), at);
}

TEST(Crc64, CatalogueValuesAndSlicingMatchesBitwise) {
  EXPECT_EQ(crc64("123456789"), 0xe9c6d914c4b8d9caull);
  EXPECT_EQ(crc64_hex(crc64("123456789")), "e9c6d914c4b8d9ca");
  EXPECT_EQ(crc64_hex(crc64("")), "0");
  EXPECT_EQ(crc64_hex(0x0abc), "abc");

  std::mt19937_64 rng(7);
  std::string data(5000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  // Short inputs take the tables; long ones the carry-less folding, with every tail length after it.
  for (std::size_t start : {0, 1, 3, 7}) {
    for (std::size_t len :
         {0, 1, 7, 8, 9, 15, 16, 17, 100, 255, 256, 257, 271, 383, 384, 385, 993, 4095, 4990}) {
      std::string_view part = std::string_view(data).substr(start, len);
      EXPECT_EQ(crc64(part), crc64_reference(part)) << start << "+" << len;
    }
  }
  // Incremental updates compose.
  std::uint64_t c = crc64_update(0, data.data(), 333);
  c = crc64_update(c, data.data() + 333, data.size() - 333);
  EXPECT_EQ(c, crc64(data));
}

TEST(Channel, BoundedSendWaitsAndDisconnectsWhenSendersGone) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  std::thread producer([&, tx2 = tx]() mutable {
    tx2.send(3);  // waits: the channel is full
    third_sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(third_sent.load());
  int v = 0;
  EXPECT_EQ(rx.recv_timeout(v, std::chrono::milliseconds(100)), RecvStatus::Message);
  EXPECT_EQ(v, 1);
  producer.join();
  EXPECT_TRUE(third_sent.load());
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(v, std::chrono::milliseconds(10)), RecvStatus::Message);
  EXPECT_EQ(rx.recv_timeout(v, std::chrono::milliseconds(10)), RecvStatus::Message);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(rx.recv_timeout(v, std::chrono::milliseconds(10)), RecvStatus::Disconnected);
}

TEST(Channel, TimeoutWhileSendersLiveAndSendFailsAfterClose) {
  auto [tx, rx] = make_channel<int>(1);
  int v = 0;
  EXPECT_EQ(rx.recv_timeout(v, std::chrono::milliseconds(5)), RecvStatus::Timeout);
  ASSERT_TRUE(tx.send(1));
  // Full: this send waits until the receiver closes.
  std::thread blocked([&sender = tx] { EXPECT_FALSE(sender.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.close();
  blocked.join();
  EXPECT_FALSE(tx.send(3));
}

TEST(MappedFile, MapsContentEmptyAndMissingFiles) {
  test::TempDir dir;
  std::ofstream(dir / "a.bin", std::ios::binary) << "bundle bytes";
  std::ofstream(dir / "empty.bin", std::ios::binary);
  auto m = MappedFile::open(dir / "a.bin");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->view(), "bundle bytes");
  MappedFile moved = std::move(m).value();
  EXPECT_EQ(moved.size(), 12u);

  auto e = MappedFile::open(dir / "empty.bin");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), 0u);

  auto missing = MappedFile::open(dir / "nope.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(Disks, ListsRootAndPicksDeepestMountByComponents) {
  auto disks = list_disks();
  ASSERT_FALSE(disks.empty());
  auto root = find_disk_for_path(disks, "/");
  ASSERT_TRUE(root.has_value());

  std::vector<Disk> fake = {
      {"/", 100, 200}, {"/home", 50, 60}, {"/home/user/games", 5, 6}, {"/ho", 1, 1}, {"/home", 51, 60}};
  struct Case {
    const char* path;
    std::optional<std::uint64_t> available;
  } cases[] = {
      {"/home/user/games/dhv", 5},  // deepest wins
      {"/home/user/other", 51},     // equal mount points: the one listed last
      {"/house", 100},              // "/ho" is no component prefix of "/house"
      {"/", 100},
  };
  for (const auto& c : cases) {
    auto d = find_disk_for_path(fake, c.path);
    ASSERT_TRUE(d.has_value()) << c.path;
    EXPECT_EQ(d->available_bytes, c.available) << c.path;
  }
  EXPECT_FALSE(find_disk_for_path({{"/mnt", 1, 1}}, "/home").has_value());
}

}  // namespace
}  // namespace dhv
