// The height map's hold on the picker's ceilings (pick/ceilings.h), declared
// apart so that the terrain header needs nothing else of the picker.
#pragma once

#include <memory>

namespace picking {

struct Ceilings;

// A shared hold on built ceilings that a copy does not take: a copied map
// holds other storage (or, assigned over an existing one, new values in
// the old storage), for which the ceilings do not stand. A move keeps them,
// with the storage they were built for.
class CeilingsHandle {
public:
    CeilingsHandle() = default;
    CeilingsHandle(const CeilingsHandle&) {}
    CeilingsHandle(CeilingsHandle&&) noexcept = default;
    CeilingsHandle& operator=(const CeilingsHandle&) {
        ceilings_.reset();
        return *this;
    }
    CeilingsHandle& operator=(CeilingsHandle&&) noexcept = default;

    // The ceilings held, or null.
    const Ceilings* get() const { return ceilings_.get(); }
    // Holds these ceilings from now on (null: none).
    void reset(std::shared_ptr<const Ceilings> ceilings = nullptr) { ceilings_ = std::move(ceilings); }

private:
    std::shared_ptr<const Ceilings> ceilings_;
};

} // namespace picking
