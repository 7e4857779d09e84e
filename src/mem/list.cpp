// The singly linked list of caller pointers. A list is known by its head,
// which stays first until the whole list is released. The list owns its
// nodes, never the data they point to.
#include "host/host.h"
#include "kez.h"

extern "C" {

kez_link_list *kez_link_list_create(void *data) noexcept {
    auto *node = static_cast<kez_link_list *>(kez::host::zalloc(sizeof(kez_link_list)));
    if (node == nullptr) return nullptr;
    node->data = data;
    node->next = nullptr;
    return node;
}

kez_link_list *kez_link_list_insert(kez_link_list *node, void *data) noexcept {
    if (node == nullptr) return nullptr;
    kez_link_list *added = kez_link_list_create(data);
    if (added == nullptr) return nullptr;
    // The new node goes between |node| and its old successor, so every node
    // that followed |node| stays on the list behind the new one.
    added->next = node->next;
    node->next = added;
    return added;
}

kez_status_t kez_link_list_remove(kez_link_list *head, kez_link_list *node) noexcept {
    if (head == nullptr || node == nullptr) return KEZ_ERROR_UNSPECIFIED;
    // Only successors of the head are candidates: the head is never removed.
    kez_link_list *current = head;
    while (current->next != nullptr && current->next != node) current = current->next;
    if (current->next == node) {
        current->next = node->next;
        kez::host::release(node);
    }
    return KEZ_SUCCESS;
}

void kez_link_list_delete_all(kez_link_list *head) noexcept {
    while (head != nullptr) {
        kez_link_list *next = head->next;
        kez::host::release(head);
        head = next;
    }
}

}  // extern "C"
