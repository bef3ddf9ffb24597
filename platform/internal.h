// Platform-private layout of the area file beyond the records, and the
// operations on an area image that both the running processes (on the
// mapped area) and the loader (on an image in memory) use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The area file: ser_shm_t at offset 0, then the lock table, then the heap.
inline constexpr uint32_t LOCKS_OFFSET = 18688;  // 64-aligned, after the ports
inline constexpr uint32_t LOCK_SLOT = 64;        // one robust mutex per slot
inline constexpr uint32_t HEAP_OFFSET = LOCKS_OFFSET + NUM_LOCKS * LOCK_SLOT;
static_assert(LOCKS_OFFSET >= sizeof(ser_shm_t));
static_assert(HEAP_OFFSET < AREA_SIZE);

// Formats a zero-filled image of AREA_SIZE bytes: header, initialised
// process-shared robust locks, and a heap of one free block.
void area_format(uint8_t *img);

// Allocates a zero-filled block of at least size bytes in the image's heap
// (no lock taken). The block's address in the mapped area (AREA_ADDR +
// offset), or 0 when the heap has no room.
uint32_t heap_alloc(uint8_t *img, size_t size);

// Checks an image read from a file or mapped: 0 when its header, ports'
// text pointers and heap are sound, else -1 with the reason in err.
int area_check(const uint8_t *img, size_t len, char *err, size_t errlen);

// Pieces of the image that area_format and area_check put together.

// Initialises the lock table: process-shared, robust, error-checking mutexes.
void locks_format(uint8_t *img);
// Makes the heap one free block from HEAP_OFFSET to AREA_SIZE.
void heap_format(uint8_t *img);
// Walks the heap: 0 when every block header is sound and the chain ends
// exactly at AREA_SIZE, else -1 with the reason in err.
int heap_check(const uint8_t *img, char *err, size_t errlen);
// Formats a reason into err (nothing when err is null or errlen 0).
void area_errf(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Drops this process's mapping of the area, if any (ser_shmem becomes null).
// A failed area_map leaves the process in this state too.
void area_unmap();
