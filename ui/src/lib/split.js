const UNIT_BYTES = { KB: 1024, MB: 1024 * 1024, GB: 1024 * 1024 * 1024 }

export const SIZE_UNITS = ['KB', 'MB', 'GB']

/**
 * Chunk size in bytes. The view does not judge the box: an emptied box is 0,
 * and negative or fractional results go to the backend, which refuses them.
 */
export function chunkSize(size, unit) {
  const amount = size === '' || size === null || size === undefined ? 0 : Number(size)
  return amount * UNIT_BYTES[unit]
}
