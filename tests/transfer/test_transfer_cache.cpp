#include "transfer/transfer_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/sim/sim_platform.h"
#include "runtime/language.h"
#include "support/temp_dir.h"
#include "transfer/file_hash.h"
#include "transfer/file_names.h"
#include "transfer/partial_downloads.h"

namespace danvelo::transfer {
namespace {
namespace fs = std::filesystem;
namespace json = base::json;

std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    fs::create_directories(dir_ / "src");
    open();
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset();
  }
  void open() {
    auto c = load_transfer_cache(dir_ / "app");
    ASSERT_TRUE(c) << c.error();
    cache_ = *c;
    cache_->clock = &clock_;
  }
  std::string source(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / "src" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  TransferFileInfo upload(const std::string& path) {
    auto r = copy_into_cache(*cache_, path, "kv-me", "Me");
    EXPECT_TRUE(r) << r.error();
    return r.value_or(TransferFileInfo{});
  }
  json::Value manifest() { return json::parse_strict(platform::read_file(cache_->manifest_path).value_or("null")).value(); }
  std::string app_log() { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }
  TransferFileInfo peer(std::string id, uint64_t created, std::string uploader = "kv-peer") {
    TransferFileInfo r;
    r.file_id = std::move(id);
    r.created_at_millis = created;
    r.uploader_device_id = std::move(uploader);
    return r;
  }

  testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  base::ManualClock clock_{1'700'000'000'000'000};
  std::shared_ptr<TransferCache> cache_;
};

TEST_F(CacheTest, UploadCopiesThenReusesEqualContent) {
  std::string src = source("a:b?.txt.", "hello transfer");
  TransferFileInfo first = upload(src);
  EXPECT_EQ(first.file_name, "a:b?.txt.");
  EXPECT_EQ(first.file_size, 14u);
  EXPECT_EQ(first.fast_hash, hash_file(src).value());
  EXPECT_FALSE(first.is_instant);
  EXPECT_EQ(first.created_at_millis, 1'700'000'000'000u);
  EXPECT_EQ(first.cache_path, (cache_->cache_dir / (first.file_id.substr(0, 8) + "_a_b_.txt")).string());
  EXPECT_EQ(first.source_path, src);
  EXPECT_EQ(first.uploader_device_id, "kv-me");
  EXPECT_EQ(platform::read_file(first.cache_path).value(), "hello transfer");
  // The manifest is written whole and indented. The whole-content digest is taken only once
  // an upload with the same fast hash needs it, and then kept beside the record.
  std::string text = platform::read_file(cache_->manifest_path).value();
  EXPECT_NE(text.find("\n  \"files\": {"), std::string::npos);
  EXPECT_TRUE(manifest().at("contentHashes").empty());

  clock_.advance(std::chrono::seconds(5));
  TransferFileInfo again = upload(src);
  EXPECT_TRUE(again.is_instant);
  EXPECT_EQ(again.file_id, first.file_id);
  EXPECT_EQ(again.cache_path, first.cache_path);
  EXPECT_EQ(again.created_at_millis, first.created_at_millis);
  EXPECT_EQ(manifest().at("files").size(), 1u);
  EXPECT_FALSE(manifest().at("files").at(first.file_id).at("isInstant").get<bool>());
  EXPECT_EQ(manifest().at("contentHashes").at(first.file_id), content_hash_file(src).value());
  EXPECT_NE(app_log().find("⚡ [秒传命中] 文件 a_b_.txt 与已有条目 " + first.file_id + " 指纹一致，无需重复拷贝"), std::string::npos);
}

TEST_F(CacheTest, EqualFastHashButDifferentMiddleIsCopiedAgain) {
  std::string a = pattern(3u << 20, 9), b = a;
  b[3u << 19] ^= 1;  // the middle: outside the first and the last MiB
  std::string pa = source("a.bin", a), pb = source("b.bin", b);
  ASSERT_EQ(hash_file(pa).value(), hash_file(pb).value());
  TransferFileInfo ra = upload(pa), rb = upload(pb);
  EXPECT_FALSE(rb.is_instant);
  EXPECT_NE(ra.file_id, rb.file_id);
  EXPECT_EQ(platform::read_file(rb.cache_path).value(), b);
  EXPECT_EQ(manifest().at("files").size(), 2u);
  EXPECT_EQ(manifest().at("contentHashes").at(ra.file_id), content_hash_file(pa).value());
  EXPECT_EQ(manifest().at("contentHashes").at(rb.file_id), content_hash_file(pb).value());
  // Uploading b again reuses its copy.
  TransferFileInfo again = upload(pb);
  EXPECT_TRUE(again.is_instant);
  EXPECT_EQ(again.file_id, rb.file_id);
}

TEST_F(CacheTest, CopiesAgainWhenTheCachedCopyIsGone) {
  std::string src = source("x.txt", "content");
  TransferFileInfo first = upload(src);
  fs::remove(first.cache_path);
  TransferFileInfo second = upload(src);
  EXPECT_FALSE(second.is_instant);
  EXPECT_NE(second.file_id, first.file_id);
  EXPECT_TRUE(fs::exists(second.cache_path));
}

TEST_F(CacheTest, DigestOfTheCachedCopyIsTakenOnceWhenNeeded) {
  std::string bytes = pattern(3u << 20, 4);
  std::string same = source("same.bin", bytes), twin_path = source("twin.bin", bytes);
  TransferFileInfo kept = upload(same), twin = upload(twin_path);
  EXPECT_TRUE(twin.is_instant) << "equal content";
  // A manifest from before digests were stored, and one cached copy edited in its middle.
  json::Value m = manifest();
  m.erase("contentHashes");
  ASSERT_TRUE(platform::write_file_atomic(cache_->manifest_path, json::dump_pretty(m)));
  open();
  EXPECT_TRUE(manifest().at("contentHashes").empty());
  std::string copy = bytes;
  copy[3u << 19] ^= 1;
  ASSERT_TRUE(platform::write_file_atomic(kept.cache_path, copy));
  TransferFileInfo again = upload(same);
  EXPECT_FALSE(again.is_instant) << "the cached copy no longer holds the source's content";
  EXPECT_NE(again.file_id, kept.file_id);
  EXPECT_EQ(manifest().at("contentHashes").at(kept.file_id), content_hash_file(kept.cache_path).value());
  EXPECT_EQ(manifest().at("contentHashes").at(again.file_id), content_hash_file(same).value());
  TransferFileInfo third = upload(same);
  EXPECT_TRUE(third.is_instant);
  EXPECT_EQ(third.file_id, again.file_id);
}

TEST_F(CacheTest, OnlyRegularFilesAreTaken) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string fifo = (dir_ / "fifo").string();
  // Runs on its own thread so a hang shows as a failure, not as a stuck test.
  auto refused = std::async(std::launch::async, [&] { return copy_into_cache(*cache_, fifo, "kv-me", "Me"); });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a FIFO must not block the upload";
  EXPECT_EQ(refused.get().error(), "源文件不存在或非普通文件: " + fifo);
  for (std::string bad : std::vector<std::string>{(dir_ / "src").string(), (dir_ / "missing").string(), std::string("/dev/null"),
                          source("real.txt", "x") + std::string(1, '\0') + "tail"}) {
    auto r = copy_into_cache(*cache_, bad, "kv-me", "Me");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "源文件不存在或非普通文件: " + bad);
  }
  EXPECT_TRUE(list_shared_files(*cache_).empty());
}

TEST_F(CacheTest, CacheFilesSkipsFailuresInOrder) {
  std::string one = source("1.txt", "one"), two = source("2.txt", "two");
  std::string missing = (dir_ / "nope.txt").string();
  auto records = cache_files(*cache_, {one, missing, two}, "kv-me", "Me");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source_path, one);
  EXPECT_EQ(records[1].source_path, two);
  EXPECT_NE(app_log().find("跳过无效或失败文件 " + missing + ": 源文件不存在或非普通文件: " + missing), std::string::npos);
  // An English run logs in English.
  runtime::set_desktop_language_flag(1);
  (void)cache_files(*cache_, {missing}, "kv-me", "Me");
  runtime::set_desktop_language_flag(0);
  EXPECT_NE(app_log().find("Skipped a file that could not be shared " + missing + ": "), std::string::npos);

  // The same on the blocking pool.
  base::Runtime runtime(1);
  base::BlockingPool pool(1);
  auto later = runtime.block_on(cache_files_on(pool, cache_, {source("3.txt", "three")}, "kv-me", "Me"));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].file_name, "3.txt");
}

// A copy whose record cannot be saved is not shared: nothing of it is left.
TEST_F(CacheTest, UploadWhoseManifestCannotBeSavedLeavesNothing) {
  fs::remove(cache_->manifest_path);
  fs::create_directories(cache_->manifest_path / "blocker");
  auto r = copy_into_cache(*cache_, source("a.txt", "a"), "kv-me", "Me");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写入 manifest.json 失败: ")) << r.error();
  EXPECT_TRUE(list_shared_files(*cache_).empty());
  EXPECT_TRUE(fs::is_empty(cache_->cache_dir));
  std::vector<std::string> failures;
  EXPECT_TRUE(cache_files(*cache_, {source("b.txt", "b"), (dir_ / "nope.txt").string()}, "kv-me", "Me", &failures).empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with((dir_ / "src" / "b.txt").string() + ": 写入 manifest.json 失败: ")) << failures[0];
}

TEST_F(CacheTest, RemovalDeletesOnlyCopiesInsideTheCache) {
  TransferFileInfo mine = upload(source("mine.txt", "mine"));
  ASSERT_TRUE(remove_cached_file(*cache_, mine.file_id));
  EXPECT_FALSE(fs::exists(mine.cache_path));
  EXPECT_TRUE(manifest().at("files").empty());
  EXPECT_NE(app_log().find("已安全删除缓存物理文件: " + mine.cache_path), std::string::npos);

  // Hand-edited records pointing outside the cache, directly and through "..".
  std::string outside = source("keep.txt", "keep"), sneaky = source("keep2.txt", "keep");
  TransferFileInfo a = upload(source("a.txt", "a")), b = upload(source("b.txt", "b"));
  {
    std::unique_lock lock(cache_->local_mutex);
    cache_->local_files.files[a.file_id].cache_path = outside;
    cache_->local_files.files[b.file_id].cache_path = (cache_->cache_dir / ".." / ".." / ".." / "src" / "keep2.txt").string();
  }
  ASSERT_TRUE(remove_cached_file(*cache_, a.file_id));
  ASSERT_TRUE(remove_cached_file(*cache_, b.file_id));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(sneaky));
  EXPECT_FALSE(has_shared_file(*cache_, a.file_id));
  EXPECT_FALSE(has_shared_file(*cache_, b.file_id));

  // An id only a peer announced: that record goes, the manifest is not written.
  insert_shared_file(*cache_, peer("peer-only", 1));
  ASSERT_TRUE(platform::write_file_atomic(cache_->manifest_path, "sentinel"));
  ASSERT_TRUE(remove_cached_file(*cache_, "peer-only"));
  EXPECT_FALSE(get_shared_file(*cache_, "kv-peer", "peer-only"));
  EXPECT_EQ(platform::read_file(cache_->manifest_path).value(), "sentinel");
}

TEST_F(CacheTest, FindCachedFileServesOnlyCopiesInsideTheCache) {
  TransferFileInfo r = upload(source("f.txt", "f"));
  EXPECT_EQ(find_cached_file(*cache_, r.file_id).value(), fs::path(r.cache_path));
  EXPECT_EQ(find_cached_file(*cache_, "nope").error(), "未在本地缓存中找到文件: nope");
  std::string outside = source("secret.txt", "s");
  {
    std::unique_lock lock(cache_->local_mutex);
    cache_->local_files.files[r.file_id].cache_path = outside;
  }
  EXPECT_EQ(find_cached_file(*cache_, r.file_id).error(), "本地缓存文件已丢失: " + outside);
  fs::remove(outside);
  EXPECT_EQ(find_cached_file(*cache_, r.file_id).error(), "本地缓存文件已丢失: " + outside);
  EXPECT_TRUE(has_shared_file(*cache_, r.file_id)) << "the record stays";
}

TEST_F(CacheTest, StartPrunesRecordsWhoseCopyIsGone) {
  TransferFileInfo kept = upload(source("k.txt", "k")), lost = upload(source("l.txt", "l"));
  fs::remove(lost.cache_path);
  open();
  EXPECT_TRUE(has_shared_file(*cache_, kept.file_id));
  EXPECT_FALSE(has_shared_file(*cache_, lost.file_id));
  std::string text = platform::read_file(cache_->manifest_path).value();
  EXPECT_EQ(text.find('\n'), std::string::npos) << "rewritten compact at start";
  EXPECT_EQ(manifest().at("files").size(), 1u);

  // An unreadable manifest costs the records, never the start.
  ASSERT_TRUE(platform::write_file_atomic(cache_->manifest_path, R"({"files":[]})"));
  open();
  EXPECT_TRUE(list_shared_files(*cache_).empty());
  EXPECT_EQ(platform::read_file(cache_->manifest_path).value(), R"({"files":{},"contentHashes":{}})");
}

// An unusable manifest is logged and kept aside; cached copies that no record names are removed
// at start, those a record names and anything that is not a plain file stay.
TEST_F(CacheTest, DamagedManifestIsKeptAsideAndUnnamedCopiesAreRemoved) {
  TransferFileInfo kept = upload(source("k.txt", "k"));
  const fs::path unnamed = cache_->cache_dir / "0123abcd_lost.txt";
  std::ofstream(unnamed) << "a copy whose record was lost";
  fs::create_directories(cache_->cache_dir / "sub");
  const fs::path outside = dir_ / "src" / "outside.txt";
  std::ofstream(outside) << "not the cache's";
  fs::create_symlink(outside, cache_->cache_dir / "link.txt");
  open();
  EXPECT_TRUE(has_shared_file(*cache_, kept.file_id));
  EXPECT_TRUE(fs::exists(kept.cache_path));
  EXPECT_FALSE(fs::exists(unnamed));
  EXPECT_NE(app_log().find("已删除无记录的缓存文件: " + unnamed.string()), std::string::npos) << app_log();
  EXPECT_TRUE(fs::is_directory(cache_->cache_dir / "sub"));
  EXPECT_TRUE(fs::is_symlink(cache_->cache_dir / "link.txt"));
  EXPECT_TRUE(fs::exists(outside));

  for (const std::string& damaged : {std::string(), std::string("{\"files\":{\"x\""), std::string("\x8f\x01\xfe", 3)}) {
    ASSERT_TRUE(upload(source("k.txt", "k")).file_id.size());
    ASSERT_TRUE(platform::write_file_atomic(cache_->manifest_path, damaged));
    diagnostics::reset_logging_for_test();
    fs::remove_all(dir_ / "logs");
    open();
    EXPECT_TRUE(list_shared_files(*cache_).empty());
    const fs::path aside = cache_->transfers_dir / "manifest.json.corrupted";
    EXPECT_EQ(platform::read_file(aside).value_or("<none>"), damaged);
    EXPECT_NE(app_log().find("[transfer] (thread=main) manifest.json 无法读取，已移至 manifest.json.corrupted 并以空的共享文件列表启动: "),
              std::string::npos)
        << app_log();
    // Its copies are no one's now.
    EXPECT_FALSE(fs::exists(kept.cache_path));
    EXPECT_EQ(platform::read_file(cache_->manifest_path).value(), R"({"files":{},"contentHashes":{}})");
  }
}

// The partial files of downloads a crash interrupted are removed at the next start, but only the
// very files the downloads made.
TEST_F(CacheTest, StartRemovesPartialFilesOfUnfinishedDownloads) {
  const fs::path downloads = dir_ / "downloads";
  fs::create_directories(downloads);
  auto make = [&](const char* name) {
    const fs::path p = downloads / name;
    std::ofstream(p) << "partial";
    return p;
  };
  const fs::path crashed = make("report.part_0123abcd"), finished = make("notes.part_89abcdef"), replaced = make("photo.part_01234567");
  auto record = [&](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cache_->partial_downloads->add(p, fd));
    ::close(fd);
  };
  record(crashed);
  record(finished);
  record(replaced);
  record(make("gone.part_fedcba98"));
  // One ended as it should; one was replaced by a file of the user's under the same name.
  cache_->partial_downloads->forget(finished);
  fs::rename(make("photo.new"), replaced);
  fs::remove(downloads / "gone.part_fedcba98");

  open();
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(finished));
  EXPECT_TRUE(fs::exists(replaced));
  EXPECT_NE(app_log().find("已删除上次未完成下载的临时文件: " + crashed.string()), std::string::npos) << app_log();
  EXPECT_EQ(app_log().find(replaced.string()), std::string::npos);
  // The record is empty afterwards: the next start removes nothing more.
  auto doc = json::parse_strict(platform::read_file(cache_->transfers_dir / kPartialDownloadsFile).value()).value();
  EXPECT_TRUE(doc.at("files").empty());
}

// A folder of the leftover's path swapped for a link between the check and the removal: the
// file removed is the one checked, never the file of that name the link leads to.
TEST_F(CacheTest, PartialCleanUpRemovesTheFileItChecked) {
  const fs::path shared = dir_ / "shared", elsewhere = dir_ / "elsewhere", moved = dir_ / "shared-moved";
  fs::create_directories(shared / "downloads");
  fs::create_directories(elsewhere / "downloads");
  const fs::path leftover = shared / "downloads" / "report.part_0123abcd";
  std::ofstream(leftover) << "partial";
  std::ofstream(elsewhere / "downloads" / "report.part_0123abcd") << "someone else's";
  const fs::path record = dir_ / "record.json";
  {
    PartialDownloads partials(record);
    const int fd = ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(partials.add(leftover, fd));
    ::close(fd);
  }
  PartialDownloads partials(record);
  int swaps = 0;
  partials.set_before_remove_for_test([&](const fs::path&) {
    ++swaps;
    fs::rename(shared, moved);
    fs::create_directory_symlink(elsewhere, shared);
  });
  EXPECT_EQ(partials.remove_unfinished(), std::vector<fs::path>{leftover});
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(platform::read_file(elsewhere / "downloads" / "report.part_0123abcd").value_or(""), "someone else's");
  EXPECT_FALSE(fs::exists(moved / "downloads" / "report.part_0123abcd"));
}

TEST_F(CacheTest, FoldersAndManifestAreTheUsersAlone) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto check = [&] {
    EXPECT_EQ(mode(cache_->transfers_dir), 0700u);
    EXPECT_EQ(mode(cache_->cache_dir), 0700u);
    EXPECT_EQ(mode(cache_->manifest_path), 0600u);
  };
  check();
  // Left open by an earlier version: closed again at the next start.
  ::chmod(cache_->transfers_dir.c_str(), 0755);
  ::chmod(cache_->cache_dir.c_str(), 0755);
  ::chmod(cache_->manifest_path.c_str(), 0644);
  open();
  check();
  TransferFileInfo r = upload(source("m.txt", "m"));
  check();
  EXPECT_EQ(mode(r.cache_path), 0600u);
}

TEST_F(CacheTest, CacheFolderThatCannotBeMadeFailsTheStart) {
  source("app", "a file where the folder should be");
  auto c = load_transfer_cache(dir_ / "src" / "app");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("ERR_CACHE_CREATE_DIR: ")) << c.error();
}

TEST_F(CacheTest, ClearingEverythingAndByAge) {
  TransferFileInfo old_local = upload(source("old.txt", "old"));
  clock_.advance(std::chrono::hours(1));
  TransferFileInfo new_local = upload(source("new.txt", "new"));
  insert_shared_file(*cache_, peer("p-old", old_local.created_at_millis));
  insert_shared_file(*cache_, peer("p-new", new_local.created_at_millis));

  auto none = clear_older_cache_entries(*cache_, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_NE(app_log().find("已按时间阈值清理 0 个历史传输文件"), std::string::npos);

  auto removed = clear_older_cache_entries(*cache_, new_local.created_at_millis);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<std::string>{old_local.file_id, "p-old"}));
  EXPECT_FALSE(fs::exists(old_local.cache_path));
  EXPECT_TRUE(fs::exists(new_local.cache_path));
  EXPECT_EQ(manifest().at("files").size(), 1u);

  fs::create_directories(cache_->cache_dir / "sub");
  source("stray", "x");
  fs::copy_file(dir_ / "src" / "stray", cache_->cache_dir / "stray");
  ASSERT_TRUE(clear_transfer_cache(*cache_));
  EXPECT_TRUE(list_cache_entries(*cache_).empty());
  EXPECT_FALSE(fs::exists(new_local.cache_path));
  EXPECT_FALSE(fs::exists(cache_->cache_dir / "stray"));
  EXPECT_TRUE(fs::exists(cache_->cache_dir / "sub")) << "folders stay";
  EXPECT_NE(app_log().find("已清空所有传输缓存文件"), std::string::npos);
}

TEST_F(CacheTest, ListingsNewestFirstLocalWins) {
  TransferFileInfo local = upload(source("l.txt", "l"));
  TransferFileInfo shadow = peer(local.file_id, 99'999'999'999'999);
  insert_shared_file(*cache_, shadow);
  insert_shared_file(*cache_, peer("p1", 5, "KV-ABCDEF"));
  insert_shared_file(*cache_, peer("p2", 5, "kv-abcdef-longer"));
  insert_shared_file(*cache_, peer("p3", 7, "KV-ABCDEF-LONGER"));
  insert_shared_file(*cache_, peer("p4", 1, ""));

  auto all = list_cache_entries(*cache_);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].file_id, local.file_id);
  EXPECT_EQ(all[0].created_at_millis, local.created_at_millis) << "the local record, not the peer's";
  EXPECT_EQ(all[1].file_id, "p3");
  EXPECT_EQ(all.back().file_id, "p4");

  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> peers;  // the peer records listed
  };
  const Case cases[] = {
      {{}, {}},
      // Equal ignoring ASCII case; a byte-wise prefix; empty uploader matches anything.
      {{"kv-abcdef"}, {"p1", "p2", "p4"}},
      {{"kv-abc"}, {"p2", "p4"}},
      {{"nobody"}, {"p4"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : list_cached_transfers(*cache_, c.ids))
      if (r.file_id != local.file_id) got.push_back(r.file_id);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.peers) << (c.ids.empty() ? "" : c.ids[0]);
  }
}

TEST_F(CacheTest, SavingCopiesOut) {
  TransferFileInfo r = upload(source("report.pdf", "pdf bytes"));
  fs::path out = dir_ / "out";
  auto first = save_cached_file_to_dir(*cache_, r.file_id, out);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (out / "report.pdf").string());
  EXPECT_EQ(save_cached_file_to_dir(*cache_, r.file_id, out).value(), (out / "report (1).pdf").string());
  EXPECT_EQ(platform::read_file(out / "report (1).pdf").value(), "pdf bytes");
  EXPECT_NE(app_log().find("文件已成功下载保存到: " + (out / "report (1).pdf").string()), std::string::npos);

  fs::path target = dir_ / "deep" / "er" / "x.pdf";
  EXPECT_EQ(save_cached_file_as(*cache_, r.file_id, target).value(), target.string());
  EXPECT_EQ(platform::read_file(target).value(), "pdf bytes");

  EXPECT_EQ(save_cached_file_as(*cache_, "nope", target).error(), "未在本地缓存中找到文件: nope");
  source("blocker", "file, not folder");
  EXPECT_TRUE(save_cached_file_to_dir(*cache_, r.file_id, dir_ / "src" / "blocker").error().starts_with("创建目标保存目录失败: "));
  EXPECT_TRUE(save_cached_file_as(*cache_, r.file_id, dir_ / "src" / "blocker" / "x").error().starts_with("另存为文件失败: "));
  fs::remove(r.cache_path);
  EXPECT_EQ(save_cached_file_to_dir(*cache_, r.file_id, out).error(), "缓存文件在磁盘上已不存在: " + r.cache_path);
}

TEST(UniqueTargetPath, PicksTheFirstFreeName) {
  testing::TempDir dir;
  for (const char* taken : {"report.pdf", "report (1).pdf", "README", ".gitignore", "a.tar.gz"}) std::ofstream(dir / taken) << "x";
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {{"report.pdf", "report (2).pdf"}, {"README", "README (1)"},  {".gitignore", ".gitignore (1)"},
                        {"a.tar.gz", "a.tar (1).gz"},     {"free.txt", "free.txt"}, {"../../README", "README (1)"},
                        {"..", "unnamed_file"}};
  for (const auto& c : cases) EXPECT_EQ(unique_target_path(dir.path(), c.name), dir.path() / c.expected) << c.name;
}

}  // namespace
}  // namespace danvelo::transfer
