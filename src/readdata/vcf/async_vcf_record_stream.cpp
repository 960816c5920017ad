/*
 * Reads records ahead on one worker thread so that the consumer takes them from memory. Three
 * buffers circulate: the worker takes one from freeQueue, fills it and passes it on through
 * filledQueue, and next() hands it back once it is used up. Pushing a null buffer closes a queue,
 * which is how the end of input, a failure and destruction are signalled.
 */
#include "readdata/vcf/async_vcf_record_stream.h"

#include <cstdlib>
#include <thread>

AsyncAggregateVcfRecordStream::RecordBuffer::RecordBuffer(int cap, long limit)
    : capacity(cap), byteLimit(limit), records((size_t)cap) {}

AsyncAggregateVcfRecordStream::RecordBuffer::~RecordBuffer() {
    // next() swaps the caller's text into these slots, so that text must be null or come from
    // malloc for free to be right here.
    for (VcfLineRecord& r : records) std::free(r.text);
}

bool AsyncAggregateVcfRecordStream::RecordBufferQueue::push(std::unique_ptr<RecordBuffer> b) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) return false;
    if (!b) {
        closed = true;
        notEmpty.notify_all();
        return true;
    }
    notFull.wait(lock, [&] { return (int)queue.size() < capacity || closed; });
    if (closed) return false;
    queue.push_back(std::move(b));
    notEmpty.notify_one();
    return true;
}

std::unique_ptr<AsyncAggregateVcfRecordStream::RecordBuffer> AsyncAggregateVcfRecordStream::RecordBufferQueue::pop() {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [&] { return !queue.empty() || closed; });
    // A closed queue still hands out what it holds; null comes only once it is empty, so the last
    // filled buffers reach the consumer.
    if (queue.empty()) return nullptr;
    std::unique_ptr<RecordBuffer> b = std::move(queue.front());
    queue.pop_front();
    notFull.notify_one();
    return b;
}

AsyncAggregateVcfRecordStream::AsyncAggregateVcfRecordStream(VcfRecordStream* in, int slots, long byteLimit)
    : inner(in) {
    for (int i = 0; i < 3; ++i) freeQueue.push(std::make_unique<RecordBuffer>(slots, byteLimit));
    pool.start_workers(1, [this] { readAhead(); });
}

void AsyncAggregateVcfRecordStream::readAhead() {
    std::unique_ptr<RecordBuffer> b;
    try {
        // Since pop() still returns buffers left in a closed queue, stopping is what ends the loop
        // while free ones remain.
        while (!stopping.load() && (b = freeQueue.pop()) != nullptr) {
            b->count = 0;
            b->bytes = 0;
            b->pos = 0;
            for (;;) {
                VcfLineRecord* slot = &b->records[(size_t)b->count];
                if (!inner->next(slot)) {
                    filledQueue.push(std::move(b));
                    filledQueue.push(nullptr);
                    return;
                }
                ++b->count;
                b->bytes += slot->len + 24;
                // The limits are tested after a record is stored, so a buffer takes one record
                // however long it is, and the last one may pass byteLimit.
                if (b->count >= b->capacity || b->bytes >= b->byteLimit) break;
            }
            filledQueue.push(std::move(b));
        }
    } catch (...) {
        failure = std::current_exception();
        // The records read before the failure still go to the consumer, then the failure.
        if (b) filledQueue.push(std::move(b));
    }
    filledQueue.push(nullptr);
}

bool AsyncAggregateVcfRecordStream::next(VcfLineRecord*& rec) {
    while (!current || current->pos >= current->count) {
        if (current) freeQueue.push(std::move(current));
        current = filledQueue.pop();
        if (!current) {
            // The queue is closed: the read-ahead thread has finished writing `failure`.
            if (failure) std::rethrow_exception(failure);
            return false;
        }
        current->pos = 0;
    }
    if (!rec) rec = new VcfLineRecord;
    // The swap hands the record over without copying its text and leaves the caller's former text
    // in the slot for reuse, so pointers into that text must not be kept across calls.
    std::swap(*rec, current->records[(size_t)current->pos]);
    ++current->pos;
    return true;
}

AsyncAggregateVcfRecordStream::~AsyncAggregateVcfRecordStream() {
    // Closing the free queue first ends a read-ahead thread that still waits for a buffer; one
    // that is filling a buffer stops after it.
    stopping.store(true);
    freeQueue.push(nullptr);
    pool.shutdown();
}
