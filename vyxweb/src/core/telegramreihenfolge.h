#pragma once
// The order of local telegram deliveries: one at a time, whichever thread brings the telegram, so that
// every receiver (and every subscriber of a channel) sees the telegrams in the same order.

namespace vyx {

// Deliveries waiting for the one in progress on another thread.
int LocalDeliveriesWaiting() noexcept;

} // namespace vyx
