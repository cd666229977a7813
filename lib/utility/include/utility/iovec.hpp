// An output item that writes several buffers with one writev.
#pragma once

#include "utility/writecallback.hpp"

#include <sys/uio.h>

#include <vector>

namespace utility {

// Several WriteBuffers written with one writev; owns them and frees each as soon as
// its bytes are out.
class IOVec : public WriteCallback {
public:
    IOVec();
    ~IOVec() override;

    void append(WriteBuffer* b);

    bool on_write(int fd) override;
    size_t size() const override { return _size; }
    WriteCallback* merge(WriteCallback* next) override;

private:
    bool write_one(int fd);
    void advance(size_t written);

    std::vector<iovec> _iov;
    size_t _size = 0;
    size_t _offset = 0;  // first entry not yet completely written
    utils::List2<WriteQueueTag, WriteCallback> _writequeue;
};

}  // namespace utility
