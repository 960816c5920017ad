// A record stream read ahead on a thread of its own. The thread fills large buffers of records
// from the inner stream and hands them over through a queue; the consumer exchanges its record
// with a buffer slot, so record texts never get copied between the threads. Three buffers
// circulate: free queue -> read-ahead thread -> filled queue -> consumer -> free queue.
//
// A failure of the inner stream (a corrupt line, a read error) is kept by the read-ahead thread,
// which then closes the filled queue: the consumer gets the records read before it, then `next`
// rethrows it. Destroying the stream early closes the free queue first, so the thread ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/vcf/vcf_record_stream.h"

class AsyncAggregateVcfRecordStream : public VcfRecordStream {
public:
    class RecordBuffer {
    public:
        RecordBuffer(int capacity, long byteLimit);
        virtual ~RecordBuffer();
        RecordBuffer(const RecordBuffer&) = delete;
        RecordBuffer& operator=(const RecordBuffer&) = delete;

        int capacity;
        int count = 0;
        int pos = 0;
        long byteLimit;
        long bytes = 0;
        std::vector<VcfLineRecord> records;  // each slot owns its text (malloc'd)
    };

    // A blocking queue of buffers; push(nullptr) closes it. A buffer a closed queue refuses is
    // freed with the argument.
    class RecordBufferQueue {
    public:
        explicit RecordBufferQueue(int capacity) : capacity(capacity) {}
        bool push(std::unique_ptr<RecordBuffer> b);
        // The front buffer; null once the queue is closed and empty.
        std::unique_ptr<RecordBuffer> pop();

    private:
        std::deque<std::unique_ptr<RecordBuffer>> queue;
        std::mutex mutex;
        std::condition_variable notFull, notEmpty;
        int capacity;
        bool closed = false;
    };

    static constexpr int kSlots = 5120;
    static constexpr long kByteLimit = 20971520;

    // Takes ownership of inner and starts reading it ahead.
    explicit AsyncAggregateVcfRecordStream(VcfRecordStream* inner, int slots = kSlots, long byteLimit = kByteLimit);
    ~AsyncAggregateVcfRecordStream() override;

    bool next(VcfLineRecord*& rec) override;

private:
    void readAhead();

    thread_coop pool;
    std::unique_ptr<RecordBuffer> current;
    RecordBufferQueue filledQueue{2147483647};
    RecordBufferQueue freeQueue{2147483647};
    std::unique_ptr<VcfRecordStream> inner;
    std::atomic<bool> stopping{false};
    std::exception_ptr failure;  // written by the read-ahead thread before it closes filledQueue
};
