// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Elements.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // A row that holds the keyboard focus stays built wherever the list is scrolled, so that Tab goes on
        // from it.
        bool holdsFocus(const IElement& e) {
            // Only a CButtonElement can answer yes; a row of another kind counts as focused when a
            // button at some depth below it is.
            if (const auto* button = dynamic_cast<const CButtonElement*>(&e); button && button->focused()) return true;
            return std::ranges::any_of(e.children(), [](const auto& c) { return holdsFocus(*c); });
        }
    } // namespace

    // A gap that is NaN, infinite, zero or negative becomes 0. m_gap reads m_data, so m_data has
    // to be declared ahead of it in the class.
    CListElement::CListElement(SListData data)
        : IElement(data.size), m_data(std::move(data)), m_gap(std::isfinite(m_data.gap) && m_data.gap > 0 ? m_data.gap : 0) {}

    // Carries built rows over by key instead of building them again. With keys 7, 8, 9 and only
    // row 1 built, a new list 8, 5 puts the element of key 8 at index 0 and leaves index 1 empty
    // until row or showRows asks for it.
    void CListElement::setRows(std::vector<uint64_t> keys) {
        std::unordered_map<uint64_t, Memory::CSharedPointer<IElement>> kept;
        kept.reserve(m_builtAt.size());
        // m_builtAt indexes the old m_keys and m_built, so this has to finish before either is
        // replaced.
        for (const size_t i : m_builtAt)
            kept.try_emplace(m_keys[i], std::move(m_built[i]));
        m_keys = std::move(keys);
        m_built.assign(m_keys.size(), nullptr);
        m_builtAt.clear();
        for (size_t i = 0; i < m_keys.size() && !kept.empty(); ++i) {
            const auto it = kept.find(m_keys[i]);
            if (it == kept.end()) continue;
            // A key listed twice: the first row has what was built.
            m_built[i] = std::move(it->second);
            kept.erase(it);
            m_builtAt.push_back(i);
        }
        // What is left has no row under the new keys. Another holder may keep such an element
        // alive, so it must not go on naming this list as its parent.
        for (const auto& [key, gone] : kept)
            if (gone) gone->m_parent.reset();
        syncChildren();
        changed(CHANGE_LAYOUT);
    }

    // A row that is not built needs nothing, as the builder is asked afresh when it is next
    // wanted. A built one is only dropped here; row or showRows builds it again.
    void CListElement::rowChanged(size_t index) {
        if (index >= m_built.size() || !m_built[index]) return;
        dropRow(index);
        syncChildren();
        changed(CHANGE_LAYOUT);
    }

    Memory::CSharedPointer<IElement> CListElement::row(size_t index) {
        if (index >= m_keys.size()) return nullptr;
        if (!m_built[index]) {
            buildRow(index);
            syncChildren();
        }
        return m_built[index];
    }

    // Searches built rows alone, and compares addresses, so an element nested inside a row is not
    // found.
    std::optional<size_t> CListElement::indexOf(const IElement* rowElement) const {
        for (const size_t i : m_builtAt)
            if (m_built[i].get() == rowElement) return i;
        return std::nullopt;
    }

    // The row must be built. This erases from m_builtAt, so callers may not be iterating over it,
    // and they owe a syncChildren afterwards.
    void CListElement::dropRow(size_t index) const {
        m_built[index]->m_parent.reset();
        m_built[index].reset();
        std::erase(m_builtAt, index);
    }

    // Makes rows first up to but not including last exist, and drops distant ones. For rows 20 to
    // 30 of 100 the reach is 10, so built rows outside 10 to 40 go unless they hold the focus.
    void CListElement::showRows(size_t first, size_t last) const {
        last = std::min(last, m_keys.size());
        // Rows within one view's height of the view stay, so that a short scroll builds nothing.
        const size_t        reach = last - std::min(first, last);
        const size_t        from = first > reach ? first - reach : 0, to = last + reach;
        std::vector<size_t> far;
        // Collected first, because dropRow changes the vector this loop walks.
        for (const size_t i : m_builtAt)
            if ((i < from || i >= to) && !holdsFocus(*m_built[i])) far.push_back(i);
        for (const size_t i : far)
            dropRow(i);

        bool built = false;
        for (size_t i = first; i < last; ++i)
            if (!m_built[i]) {
                buildRow(i);
                built = true;
            }
        if (built || !far.empty()) syncChildren();
    }

    // Leaves m_built[index] non-null even when the builder is absent or returns nothing, which row
    // and showRows rely on.
    void CListElement::buildRow(size_t index) const {
        auto made = m_data.rowBuilder ? m_data.rowBuilder(index) : nullptr;
        // An element of another tree, or one already placed elsewhere, cannot be a row.
        if (!made || made->m_tree || made->parent()) made = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
        made->m_parent = const_cast<CListElement*>(this)->weak_from_this();
        m_built[index] = std::move(made);
        m_builtAt.push_back(index);
    }

    // Children are the built rows only, in row order; buildRow appends to m_builtAt in whatever
    // order rows were asked for, hence the sort.
    void CListElement::syncChildren() const {
        std::ranges::sort(m_builtAt);
        auto& children = const_cast<CListElement*>(this)->m_children;
        children.clear();
        children.reserve(m_builtAt.size());
        for (const size_t i : m_builtAt)
            children.push_back(m_built[i]);
    }

    Memory::CSharedPointer<CListBuilder> CListBuilder::begin() {
        return Memory::makeShared<CListBuilder>();
    }

    Memory::CSharedPointer<CListBuilder> CListBuilder::gap(double px) {
        m_data.gap = px;
        return shared_from_this();
    }

    Memory::CSharedPointer<CListBuilder> CListBuilder::rowBuilder(std::function<Memory::CSharedPointer<IElement>(size_t)> fn) {
        m_data.rowBuilder = std::move(fn);
        return shared_from_this();
    }

    Memory::CSharedPointer<CListBuilder> CListBuilder::prototype(Memory::CSharedPointer<IElement> row) {
        m_data.prototype = std::move(row);
        return shared_from_this();
    }

    Memory::CSharedPointer<CListElement> CListBuilder::commence() {
        return Memory::makeShared<CListElement>(m_data);
    }
} // namespace Zorbtoolkit
