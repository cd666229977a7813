/*
 * DropCache is driven with segment announcements, and the kernel is asked whether the files' pages
 * have left the page cache. One test writes real files, announces them, starts the handler and
 * follows its progress through the captured log, since the work happens later, in the event loop.
 * The other checks how the factory reads the period.
 */
#include "tessaline/dropcache.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

// Pages of the file in the page cache.
size_t cached_pages(std::string const& path) {
    // Mapping the file does not load its pages, so mincore reports the cache without changing it.
    // A file that cannot be opened or mapped, an empty one included, counts as 0, so a test should
    // first see a count above 0.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    auto const size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    size_t const page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up: with 4096-byte pages, 256 KiB needs 64 entries and one byte
    // more needs 65.
    std::vector<unsigned char> in_core((size + page - 1) / page);
    size_t n = 0;
    if (map != MAP_FAILED && ::mincore(map, size, in_core.data()) == 0)
        for (auto c : in_core)
            n += c & 1;
    if (map != MAP_FAILED)
        ::munmap(map, size);
    return n;
}

boost::intrusive_ptr<cmd::SegmentWritten> written(std::filesystem::path root, std::string stream, std::string file) {
    boost::intrusive_ptr<cmd::SegmentWritten> m(new cmd::SegmentWritten);
    m->_root = std::move(root);
    m->_stream_id = std::move(stream);
    m->_filename = std::move(file);
    return m;
}

TEST(DropCache, SegmentsLeaveThePageCacheAtTheEndOfThePeriodAfterTheirAnnouncement) {
    // The test waits for log lines and checks their text, so the category is opened to DEBUG first
    // and set to WARNING at the end.
    utility::logger::adjust_category("dropcache", utility::logger::DEBUG);
    LogCapture log;
    ScratchDir dir;
    std::filesystem::create_directory(dir / "720p");
    std::string const segment = dir.file("720p/seg1.ts");
    std::string const top = dir.file("seg2.ts");
    for (auto const& f : {segment, top}) {
        std::ofstream(f) << std::string(256 * 1024, 'x');
        ASSERT_GT(cached_pages(f), 0u) << f;
    }
    auto const h = boost::make_shared<tl::DropCache>(1000);
    h->set_name("dropcache");
    // Announced before the start: they belong to the first period.
    h->process(written(dir.path, "720p", "seg1.ts"));
    // This file is never created. Its failed open must be logged with error 2 (ENOENT) and must
    // not keep seg2.ts, announced after it, from being dropped.
    h->process(written(dir.path, "", "gone.ts"));
    h->process(written(dir.path, "", "seg2.ts"));
    h->process(new cmd::StartAll);
    ASSERT_TRUE(run_loop_until([&] { return log.text().find("cleanup started") != std::string::npos; }));
    EXPECT_GT(cached_pages(segment), 0u) << "the first flip drops nothing";
    // Waits on the file announced last; the checks that follow expect seg1.ts and the missing file
    // to have been handled by then.
    ASSERT_TRUE(run_loop_until([&] { return log.text().find("dropped cache for " + top) != std::string::npos; }));
    EXPECT_EQ(cached_pages(segment), 0u);
    EXPECT_EQ(cached_pages(top), 0u);
    auto const text = log.text();
    EXPECT_NE(text.find("dropped cache for " + segment), std::string::npos);
    EXPECT_NE(text.find("opening " + dir.file("gone.ts") + ": error=2("), std::string::npos) << text;
    utility::logger::adjust_category("dropcache", utility::logger::WARNING);
}

TEST(DropCache, TheFactoryReadsThePeriod) {
    EXPECT_TRUE(tl::flowassembler::create_DropCache(ModuleParams("").ctx));
    // The inner quotes keep the blanks in the value, which are accepted around the number, while a
    // unit after it is refused. Without the key the factory still builds a module.
    EXPECT_TRUE(tl::flowassembler::create_DropCache(ModuleParams("timeout \" 60000 \"").ctx));
    EXPECT_THROW(tl::flowassembler::create_DropCache(ModuleParams("timeout 30000ms").ctx), tl::flowassembler::BadKey);
}

}  // namespace
