/*
 * Exercises a linked list whose elements carry their own links in a Link2 base chosen by a tag
 * type. The list works on the addresses of elements the test owns, so an element can be taken out
 * through the list or through itself, and the tests look at both sides afterwards.
 */
#include "utility/list2.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using utility::utils::Link2;
using utility::utils::List2;

struct QTag {};
struct Item : Link2<QTag> {
    explicit Item(int v) : value(v) {}
    int value;
};
using Queue = List2<QTag, Item>;

std::vector<int> values(Queue const& q) {
    std::vector<int> v;
    for (auto& i : q)
        v.push_back(i.value);
    return v;
}

TEST(List2, NewNodeIsFreeAndUnlinkOfFreeNodeChangesNothing) {
    Item a(1);
    EXPECT_TRUE(a.is_free());
    // An element in no list must accept unlink, so callers need not ask is_free first.
    a.unlink();
    EXPECT_TRUE(a.is_free());
}

TEST(List2, AppendPrependAndPopKeepOrder) {
    Item a(1), b(2), c(3);
    Queue q;
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.first(), nullptr);
    q.append(&b);
    q.append(&c);
    q.prepend(&a);
    EXPECT_EQ(values(q), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.first(), &a);
    EXPECT_EQ(q.last(), &c);
    EXPECT_EQ(q.pop_last(), &c);
    EXPECT_TRUE(c.is_free());
    EXPECT_EQ(values(q), (std::vector<int>{1, 2}));
}

TEST(List2, PopFirstOfOneElementLeavesListEmpty) {
    Item a(1);
    Queue q;
    q.append(&a);
    EXPECT_EQ(q.pop_first(), &a);
    EXPECT_TRUE(a.is_free());
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.pop_first(), nullptr);
}

TEST(List2, AppendingMovesElementOutOfItsOtherList) {
    Item a(1), b(2);
    Queue q1, q2;
    q1.append(&a);
    q1.append(&b);
    // No unlink comes first: append itself takes the element out of q1.
    q2.append(&a);
    EXPECT_EQ(values(q1), (std::vector<int>{2}));
    EXPECT_EQ(values(q2), (std::vector<int>{1}));
}

TEST(List2, DeletingAnElementLeavesListConsistent) {
    Queue q;
    auto a = std::make_unique<Item>(1);
    Item b(2), c(3);
    q.append(&b);
    q.append(a.get());
    q.append(&c);
    // The destructor has to take the element out, or its neighbours would keep pointing at freed
    // memory.
    a.reset();
    EXPECT_EQ(values(q), (std::vector<int>{2, 3}));
    EXPECT_EQ(q.first()->next(), static_cast<Link2<QTag>*>(&c));
}

struct OtherTag {};
struct Both : Link2<QTag>, Link2<OtherTag> {};

TEST(List2, ElementSitsInListsOfDifferentTagsAtOnce) {
    Both x;
    List2<QTag, Both> q1;
    List2<OtherTag, Both> q2;
    q1.append(&x);
    q2.append(&x);
    EXPECT_EQ(q1.first(), &x);
    EXPECT_EQ(q2.first(), &x);
    // The cast picks one of two bases; each has its own links, so q2 keeps the element.
    static_cast<Link2<QTag>&>(x).unlink();
    EXPECT_TRUE(q1.empty());
    EXPECT_EQ(q2.first(), &x);
}

}  // namespace
