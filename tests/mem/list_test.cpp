// The linked list: create, insert at the tail and in the middle, remove,
// delete-all, and what each releases.
#include <cstdint>
#include <vector>

#include "kez_test.h"

namespace {

std::vector<void *> released;
void note_release(void *block) { released.push_back(block); }

// The data pointers along the list from |head|.
std::vector<void *> walk(const kez_link_list *head) {
    std::vector<void *> out;
    for (; head != nullptr; head = head->next) out.push_back(head->data);
    return out;
}

class LinkList : public ::testing::Test {
protected:
    void SetUp() override {
        released.clear();
        kez::seam::on_release(&note_release);
    }
    // Builds head -> second -> third holding a, b, c.
    void make_three() {
        head = kez_link_list_create(&a);
        ASSERT_NE(head, nullptr);
        second = kez_link_list_insert(head, &b);
        ASSERT_NE(second, nullptr);
        third = kez_link_list_insert(second, &c);
        ASSERT_NE(third, nullptr);
    }
    void TearDown() override { kez_link_list_delete_all(head); }

    kez::test::HeapSeam seam;  // drops the release observer at the end
    int a = 1, b = 2, c = 3, d = 4;
    kez_link_list *head = nullptr, *second = nullptr, *third = nullptr;
};

TEST_F(LinkList, CreateHoldsDataAndEndsTheList) {
    head = kez_link_list_create(&a);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->data, &a);
    EXPECT_EQ(head->next, nullptr);

    kez_link_list *empty = kez_link_list_create(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->data, nullptr);
    kez_link_list_delete_all(empty);
}

TEST_F(LinkList, InsertAtTheTailAppendsInOrder) {
    make_three();
    kez_link_list *fourth = kez_link_list_insert(third, &d);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(third->next, fourth);
    EXPECT_EQ(fourth->next, nullptr);
    EXPECT_EQ(walk(head), (std::vector<void *>{&a, &b, &c, &d}));
}

// Inserting after a node that has successors puts the new node between it
// and them: nothing is cut off the list, so nothing is left unreachable and
// unreleased. (Ending the list at the new node would lose the successors.)
TEST_F(LinkList, InsertInTheMiddleKeepsTheSuccessors) {
    make_three();
    released.clear();
    kez_link_list *added = kez_link_list_insert(head, &d);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(head->next, added);
    EXPECT_EQ(added->next, second);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(walk(head), (std::vector<void *>{&a, &d, &b, &c}));
    EXPECT_TRUE(released.empty());

    kez_link_list *before_last = kez_link_list_insert(second, &a);
    ASSERT_NE(before_last, nullptr);
    EXPECT_EQ(walk(head), (std::vector<void *>{&a, &d, &b, &a, &c}));
}

TEST_F(LinkList, InsertWithNullNodeMakesNoNode) {
    kez::seam::reset_alloc_calls();
    EXPECT_EQ(kez_link_list_insert(nullptr, &a), nullptr);
    EXPECT_EQ(kez::seam::alloc_calls(), 0);
}

TEST_F(LinkList, NoMemoryGivesNullAndLeavesTheListAlone) {
    seam.fail(1);
    EXPECT_EQ(kez_link_list_create(&a), nullptr);

    make_three();
    seam.fail(1);
    EXPECT_EQ(kez_link_list_insert(head, &d), nullptr);
    EXPECT_EQ(walk(head), (std::vector<void *>{&a, &b, &c}));
}

TEST_F(LinkList, RemoveUnlinksAndReleasesOnlyThatNode) {
    struct Case {
        const char *what;
        int remove;  // 1 = second, 2 = third
        std::vector<void *> left;
    };
    for (const Case &tc : {Case{"second", 1, {&a, &c}}, Case{"last", 2, {&a, &b}}}) {
        SCOPED_TRACE(tc.what);
        make_three();
        kez_link_list *node = tc.remove == 1 ? second : third;
        released.clear();
        EXPECT_STATUS(KEZ_SUCCESS, kez_link_list_remove(head, node));
        EXPECT_EQ(walk(head), tc.left);
        EXPECT_EQ(released, std::vector<void *>{node});
        kez_link_list_delete_all(head);
        head = nullptr;
    }
}

// The head is never a candidate, and a node of another list is not found:
// both change nothing, release nothing, and still report success.
TEST_F(LinkList, RemoveOfHeadOrForeignNodeChangesNothing) {
    make_three();
    kez_link_list *other = kez_link_list_create(&d);
    ASSERT_NE(other, nullptr);
    kez_link_list *other_tail = kez_link_list_insert(other, &a);
    ASSERT_NE(other_tail, nullptr);
    released.clear();

    for (kez_link_list *node : {head, other, other_tail}) {
        EXPECT_STATUS(KEZ_SUCCESS, kez_link_list_remove(head, node));
        EXPECT_EQ(walk(head), (std::vector<void *>{&a, &b, &c}));
        EXPECT_EQ(walk(other), (std::vector<void *>{&d, &a}));
    }
    EXPECT_TRUE(released.empty());
    kez_link_list_delete_all(other);
}

TEST_F(LinkList, RemoveWithNullsIsUnspecified) {
    make_three();
    EXPECT_STATUS(KEZ_ERROR_UNSPECIFIED, kez_link_list_remove(nullptr, second));
    EXPECT_STATUS(KEZ_ERROR_UNSPECIFIED, kez_link_list_remove(head, nullptr));
    EXPECT_STATUS(KEZ_ERROR_UNSPECIFIED, kez_link_list_remove(nullptr, nullptr));
    EXPECT_EQ(walk(head), (std::vector<void *>{&a, &b, &c}));
    EXPECT_TRUE(released.empty());
}

// Every node goes back to the heap once; the data pointers, heap blocks of
// their own here, never do.
TEST_F(LinkList, DeleteAllReleasesEveryNodeAndNoData) {
    std::vector<void *> data;
    for (int i = 0; i < 4; ++i) data.push_back(kez::host::zalloc(8));
    kez_link_list *list = kez_link_list_create(data[0]);
    ASSERT_NE(list, nullptr);
    std::vector<void *> nodes{list};
    for (int i = 1; i < 4; ++i) {
        nodes.push_back(kez_link_list_insert(static_cast<kez_link_list *>(nodes.back()), data[i]));
        ASSERT_NE(nodes.back(), nullptr);
    }
    released.clear();
    kez_link_list_delete_all(list);
    EXPECT_EQ(released, nodes);

    released.clear();
    kez_link_list_delete_all(nullptr);
    EXPECT_TRUE(released.empty());

    kez::seam::on_release(nullptr);
    for (void *block : data) kez::host::release(block);
}

}  // namespace
