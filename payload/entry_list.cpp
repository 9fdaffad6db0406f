#include "payload/entry_list.h"

#include <stdlib.h>
#include <string.h>

#include "diagnostics/messages.h"
#include "diagnostics/report.h"

// Capacity doubles from 64 items until it fits, so 300 needed units give 512. The block may move,
// which invalidates pointers into it.
static void* grow(void* block, size_t* capacity, size_t needed, size_t item_bytes) {
    if (needed <= *capacity) return block;
    size_t next = *capacity == 0 ? 64 : *capacity;
    while (next < needed) next *= 2;
    void* grown = realloc(block, next * item_bytes);
    if (grown == nullptr) report_error(kMessageNoMemory);
    *capacity = next;
    return grown;
}

static uint64_t hash_name(const wunit* name) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (; *name != 0; name++) {
        hash ^= (uint64_t)*name;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Returns the offset of the copy's first unit. The name must not point into the list's own units,
// since growing them can free it before the copy.
static size_t store_name(EntryList* list, const wunit* name) {
    size_t length = wide_length(name) + 1;
    list->units = static_cast<wunit*>(grow(list->units, &list->units_capacity, list->units_used + length,
                                           sizeof(wunit)));
    memcpy(list->units + list->units_used, name, length * sizeof(wunit));
    list->units_used += length;
    return list->units_used - length;
}

// The slot holding folded, or the free slot where it would go.
static size_t find_slot(const EntryList* list, const wunit* folded) {
    // Needs a slot count that is a nonzero power of two: 256 slots give mask 255, and the probe
    // wraps from slot 255 to 0.
    size_t mask = list->slot_count - 1;
    for (size_t i = (size_t)hash_name(folded) & mask;; i = (i + 1) & mask) {
        uint32_t held = list->slots[i];
        // Single entries are never removed, so a free slot proves the name is absent.
        if (held == 0) return i;
        if (wide_equal(list->units + list->entries[held - 1].folded_offset, folded)) return i;
    }
}

static void rebuild_index(EntryList* list, size_t slot_count) {
    free(list->slots);
    list->slots = static_cast<uint32_t*>(calloc(slot_count, sizeof(uint32_t)));
    if (list->slots == nullptr) report_error(kMessageNoMemory);
    list->slot_count = slot_count;
    for (size_t e = 0; e < list->count; e++)
        list->slots[find_slot(list, list->units + list->entries[e].folded_offset)] = (uint32_t)(e + 1);
}

bool entry_list_add(EntryList* list, const wunit* name, const wunit* folded, uint64_t size,
                    uint32_t checksum) {
    // Kept at most half full, so every probe ends at a free slot.
    if (2 * (list->count + 1) > list->slot_count)
        rebuild_index(list, list->slot_count == 0 ? 256 : 2 * list->slot_count);
    // Looked up after any rebuild, which moves the slots. The 129th entry triggers one: 2 * 129
    // exceeds 256.
    size_t slot = find_slot(list, folded);
    if (list->slots[slot] != 0) return false;
    list->entries = static_cast<EntryInfo*>(grow(list->entries, &list->capacity, list->count + 1,
                                                 sizeof(EntryInfo)));
    EntryInfo* entry = &list->entries[list->count];
    *entry = EntryInfo{};
    entry->name_offset = store_name(list, name);
    entry->folded_offset = store_name(list, folded);
    entry->size = size;
    entry->checksum = checksum;
    list->count++;
    // The raised count is the entry number plus 1: the first entry, number 0, is held as 1.
    list->slots[slot] = (uint32_t)list->count;
    return true;
}

void entry_list_reserve(EntryList* list, size_t count, size_t units) {
    size_t slot_count = list->slot_count == 0 ? 256 : list->slot_count;
    while (slot_count < 2 * (list->count + count)) slot_count *= 2;
    if (slot_count != list->slot_count) rebuild_index(list, slot_count);
    list->entries = static_cast<EntryInfo*>(grow(list->entries, &list->capacity, list->count + count,
                                                 sizeof(EntryInfo)));
    list->units = static_cast<wunit*>(grow(list->units, &list->units_capacity, list->units_used + units,
                                           sizeof(wunit)));
}

bool entry_list_contains(const EntryList* list, const wunit* folded) {
    return entry_list_find(list, folded) != nullptr;
}

// The pointer holds only until an add grows the entries.
EntryInfo* entry_list_find(const EntryList* list, const wunit* folded) {
    // Without slots the mask would wrap round and the probe would read through a null pointer.
    if (list->slot_count == 0) return nullptr;
    uint32_t held = list->slots[find_slot(list, folded)];
    return held == 0 ? nullptr : &list->entries[held - 1];
}

const wunit* entry_list_name(const EntryList* list, size_t index) {
    return list->units + list->entries[index].name_offset;
}

const wunit* entry_list_key(const EntryList* list, size_t index) {
    return list->units + list->entries[index].folded_offset;
}

void entry_list_free(EntryList* list) {
    free(list->units);
    free(list->entries);
    free(list->slots);
    // Leaves an empty list that can be filled again.
    memset(list, 0, sizeof *list);
}

bool name_index_add(NameIndex* index, const wunit* folded, size_t number) {
    return entry_list_add(&index->names, folded, folded, number, 0);
}

// When the name is absent, *number keeps its value.
bool name_index_find(const NameIndex* index, const wunit* folded, size_t* number) {
    const EntryInfo* found = entry_list_find(&index->names, folded);
    if (found != nullptr && number != nullptr) *number = (size_t)found->size;
    return found != nullptr;
}

size_t name_index_count(const NameIndex* index) {
    return index->names.count;
}

const wunit* name_index_key(const NameIndex* index, size_t i) {
    return entry_list_name(&index->names, i);
}

size_t name_index_number(const NameIndex* index, size_t i) {
    return (size_t)index->names.entries[i].size;
}

void name_index_free(NameIndex* index) {
    entry_list_free(&index->names);
}
