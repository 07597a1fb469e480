#pragma once
// A set of machine numbers (a Roaring bitmap, CRoaring), stored in Roaring's portable
// serialization. Machine numbers are dense within a game, so a day's set is a few
// kilobytes and a union of many days one pass over their containers.
#include <roaring/roaring.hh>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class MachineSet {
public:
    MachineSet() = default;
    // The set in its stored form; throws std::runtime_error for bytes that are no set.
    static MachineSet FromBytes(std::string_view bytes);
    std::string Bytes() const;

    void Add(std::uint32_t machine) { set_.add(machine); }
    bool Remove(std::uint32_t machine) { return set_.removeChecked(machine); }
    bool Contains(std::uint32_t machine) const { return set_.contains(machine); }
    std::uint64_t Count() const { return set_.cardinality(); }
    std::uint64_t CountShared(const MachineSet& other) const { return set_.and_cardinality(other.set_); }
    MachineSet& operator|=(const MachineSet& other);
    // The members, in order.
    std::vector<std::uint32_t> Members() const;

    // The union of many sets at once (faster than one by one).
    static MachineSet Union(std::span<const MachineSet> sets);

private:
    explicit MachineSet(Roaring set) : set_(std::move(set)) {}
    Roaring set_;
};
