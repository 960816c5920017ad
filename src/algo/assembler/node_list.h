// The vertex and edge lists of the assembly graphs: a doubly linked list in insertion order whose
// nodes stay at one address from insertion to removal, as std::list's do, but come from blocks
// the list owns. A removed node's memory goes back to the list and is reused by a later
// insertion, so building and pruning a graph of many thousand k-mers costs a few dozen
// allocations instead of one per vertex and edge.
//
// Node must derive from NodeLink<Node> (the links live in the node; a node belongs to one list).
// Iteration is in insertion order; removal keeps the order of the others.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace GRAPH {

template <class Node>
struct NodeLink {
    Node* listPrev = nullptr;
    Node* listNext = nullptr;
};

template <class Node>
class NodeList {
public:
    template <class T>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<T>;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        Iterator() = default;
        explicit Iterator(T* p) : p_(p) {}
        T& operator*() const { return *p_; }
        T* operator->() const { return p_; }
        Iterator& operator++() {
            p_ = p_->listNext;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            p_ = p_->listNext;
            return old;
        }
        bool operator==(const Iterator& o) const { return p_ == o.p_; }
        bool operator!=(const Iterator& o) const { return p_ != o.p_; }

    private:
        T* p_ = nullptr;
    };
    using iterator = Iterator<Node>;
    using const_iterator = Iterator<const Node>;

    NodeList() = default;
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;
    ~NodeList() { clear(); }

    // Appends a node built from args and returns it.
    template <class... A>
    Node& emplace_back(A&&... args) {
        Node* n = new (takeSlot()) Node(std::forward<A>(args)...);
        n->listPrev = tail_;
        n->listNext = nullptr;
        if (tail_)
            tail_->listNext = n;
        else
            head_ = n;
        tail_ = n;
        ++size_;
        return *n;
    }
    // Unlinks and destroys n, a node of this list.
    void erase(Node* n) {
        if (n->listPrev)
            n->listPrev->listNext = n->listNext;
        else
            head_ = n->listNext;
        if (n->listNext)
            n->listNext->listPrev = n->listPrev;
        else
            tail_ = n->listPrev;
        n->~Node();
        Slot* s = reinterpret_cast<Slot*>(n);
        s->nextFree = free_;
        free_ = s;
        --size_;
    }
    void clear() {
        for (Node* n = head_; n != nullptr;) {
            Node* next = n->listNext;
            n->~Node();
            n = next;
        }
        head_ = tail_ = nullptr;
        size_ = 0;
        free_ = nullptr;
        blocks_.clear();
        blockFill_ = blockSize_ = 0;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Node& front() { return *head_; }
    const Node& front() const { return *head_; }
    Node& back() { return *tail_; }
    iterator begin() { return iterator(head_); }
    iterator end() { return iterator(); }
    const_iterator begin() const { return const_iterator(head_); }
    const_iterator end() const { return const_iterator(); }

private:
    union Slot {
        Slot* nextFree;
        alignas(Node) unsigned char bytes[sizeof(Node)];
    };

    void* takeSlot() {
        if (free_) {
            Slot* s = free_;
            free_ = s->nextFree;
            return s;
        }
        if (blockFill_ == blockSize_) {
            // Blocks double from 8 up to 1,024 nodes: small graphs (the splits of the sequence
            // graph's simplification) stay small, large ones take few blocks.
            blockSize_ = blockSize_ == 0 ? 8 : std::min<size_t>(blockSize_ * 2, 1024);
            blocks_.push_back(std::unique_ptr<Slot[]>(new Slot[blockSize_]));
            blockFill_ = 0;
        }
        return &blocks_.back()[blockFill_++];
    }

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    size_t size_ = 0;
    Slot* free_ = nullptr;
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    size_t blockFill_ = 0;
    size_t blockSize_ = 0;
};

}  // namespace GRAPH
