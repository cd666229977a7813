// Output items that send ranges of files with sendfile(2).
#pragma once

#include "utility/writecallback.hpp"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <string>

namespace utility {

// A range of an open file (not owned), sent with sendfile(2). A file that ends before
// the range does is an error, not an endless wait.
class SendFile : public WriteCallback {
public:
    SendFile(int fd, off_t offset, size_t size);
    // From offset to the end of the file.
    SendFile(int fd, off_t offset);

    bool on_write(int out) override;
    size_t size() const override { return _size; }

protected:
    off_t _offset;
    size_t _size;
    int _fd;
};

// A SendFile that opens the file itself and closes it when done.
class NamedSendFile : public SendFile {
public:
    NamedSendFile(char const* name, off_t offset, size_t size);
    NamedSendFile(std::string const& name, off_t offset, size_t size);
    NamedSendFile(char const* name, off_t offset);
    NamedSendFile(std::string const& name, off_t offset);
    ~NamedSendFile() override;
};

// A reference-counted open file, shared by the items that send from it; any thread
// may take and drop references.
class SharedFd {
public:
    explicit SharedFd(int fd);
    explicit SharedFd(char const* path);
    explicit SharedFd(std::string const& path);
    ~SharedFd();
    SharedFd(SharedFd const&) = delete;
    SharedFd& operator=(SharedFd const&) = delete;

    // Takes another descriptor in place of the current one, which is closed.
    void init(int fd);

    int fd() const { return _fd; }
    size_t size() const { return _size; }

    friend void intrusive_ptr_add_ref(SharedFd const* p) { p->_usecount.fetch_add(1, std::memory_order_relaxed); }
    friend void intrusive_ptr_release(SharedFd const* p) {
        if (p->_usecount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete p;
    }

private:
    int _fd;
    size_t _size;
    mutable std::atomic<unsigned> _usecount{0};
};

// A SendFile holding its SharedFd open until it is destroyed.
class SharedSendFile : public SendFile {
public:
    SharedSendFile(boost::intrusive_ptr<SharedFd const> const& sfd, off_t offset, size_t size);

private:
    boost::intrusive_ptr<SharedFd const> _sfd;
};

// An open file (owned) with its size when it was made.
class FdInfo {
public:
    explicit FdInfo(int fd);
    ~FdInfo();
    FdInfo(FdInfo const&) = delete;
    FdInfo& operator=(FdInfo const&) = delete;

    int fd() const { return _fd; }
    off_t totalsize() const { return _totalsize; }

private:
    int _fd;
    off_t _totalsize;
};

// A range of a shared FdInfo, cut to the part of the range that lies inside the file.
class SendFileBase : public WriteCallback {
public:
    SendFileBase(boost::shared_ptr<FdInfo> const& fdinfo, off_t offset, size_t size);

    bool on_write(int out) override;
    size_t size() const override { return _size; }

private:
    boost::shared_ptr<FdInfo> _fdinfo;
    int _fd;
    off_t _offset;
    size_t _size;
};

}  // namespace utility
