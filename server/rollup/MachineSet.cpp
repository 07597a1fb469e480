#include "MachineSet.h"

#include <stdexcept>

MachineSet MachineSet::FromBytes(std::string_view bytes)
{
    if (bytes.empty()) return {};
    // Checks the bytes against their length, so that a damaged value fails, not overreads.
    if (roaring_bitmap_portable_deserialize_size(bytes.data(), bytes.size()) != bytes.size()) {
        throw std::runtime_error("a stored set of machines is damaged");
    }
    return MachineSet(Roaring::readSafe(bytes.data(), bytes.size()));
}

std::string MachineSet::Bytes() const
{
    Roaring copy = set_;
    // Runs of consecutive numbers (machines that came on one day) store as runs.
    copy.runOptimize();
    std::string bytes(copy.getSizeInBytes(true), '\0');
    bytes.resize(copy.write(bytes.data(), true));
    return bytes;
}

MachineSet& MachineSet::operator|=(const MachineSet& other)
{
    set_ |= other.set_;
    return *this;
}

std::vector<std::uint32_t> MachineSet::Members() const
{
    std::vector<std::uint32_t> members(set_.cardinality());
    set_.toUint32Array(members.data());
    return members;
}

MachineSet MachineSet::Union(std::span<const MachineSet> sets)
{
    if (sets.empty()) return {};
    std::vector<const Roaring*> inputs;
    inputs.reserve(sets.size());
    for (const MachineSet& set : sets) inputs.push_back(&set.set_);
    return MachineSet(Roaring::fastunion(inputs.size(), inputs.data()));
}
