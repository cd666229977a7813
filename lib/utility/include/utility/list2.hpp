// An intrusive doubly linked list whose links live in its elements.
#pragma once

// Intrusive, circular, doubly linked list: the links live inside the elements, so
// queuing and unqueuing never allocates. One class may sit in several kinds of list
// through Link2 bases of different tags.

namespace utility::utils {

template <class Tag>
class Link2 {
public:
    Link2() noexcept : prev_(this), next_(this) {}
    Link2(Link2 const&) = delete;
    Link2& operator=(Link2 const&) = delete;
    virtual ~Link2() { unlink(); }

    bool is_free() const noexcept { return next_ == this; }
    Link2* next() const noexcept { return next_; }
    Link2* prev() const noexcept { return prev_; }

    void unlink() noexcept {
        prev_->next_ = next_;
        next_->prev_ = prev_;
        prev_ = next_ = this;
    }

    // Puts this node before n; it first leaves whatever list it was in.
    void insert_before(Link2* n) noexcept {
        unlink();
        prev_ = n->prev_;
        next_ = n;
        n->prev_->next_ = this;
        n->prev_ = this;
    }

    void insert_after(Link2* n) noexcept {
        unlink();
        next_ = n->next_;
        prev_ = n;
        n->next_->prev_ = this;
        n->next_ = this;
    }

private:
    Link2* prev_;
    Link2* next_;
};

// A list of T (derived from Link2<Tag>). It does not own its elements.
template <class Tag, class T>
class List2 {
public:
    using link_type = Link2<Tag>;

    class iterator {
    public:
        iterator(List2 const* l, link_type* p) : rlist_(l), plink_(p) {}
        T& operator*() const { return *static_cast<T*>(plink_); }
        T* operator->() const { return static_cast<T*>(plink_); }
        iterator& operator++() {
            plink_ = plink_->next();
            return *this;
        }
        bool operator==(iterator const& o) const { return plink_ == o.plink_; }
        bool operator!=(iterator const& o) const { return plink_ != o.plink_; }

        List2 const* rlist_;
        link_type* plink_;
    };

    List2() = default;
    List2(List2 const&) = delete;
    List2& operator=(List2 const&) = delete;

    bool empty() const noexcept { return anchor_.is_free(); }
    T* first() const noexcept { return empty() ? nullptr : static_cast<T*>(anchor_.next()); }
    T* last() const noexcept { return empty() ? nullptr : static_cast<T*>(anchor_.prev()); }
    bool at_end(link_type const* l) const noexcept { return l == &anchor_; }

    void append(T* e) noexcept { static_cast<link_type*>(e)->insert_before(&anchor_); }
    void prepend(T* e) noexcept { static_cast<link_type*>(e)->insert_after(&anchor_); }

    T* pop_first() noexcept {
        T* e = first();
        if (e)
            static_cast<link_type*>(e)->unlink();
        return e;
    }

    T* pop_last() noexcept {
        T* e = last();
        if (e)
            static_cast<link_type*>(e)->unlink();
        return e;
    }

    iterator begin() const { return iterator(this, anchor_.next()); }
    iterator end() const { return iterator(this, const_cast<link_type*>(&anchor_)); }

private:
    mutable link_type anchor_;
};

}  // namespace utility::utils
