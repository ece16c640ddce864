#pragma once
// The shell's managed-state store: one value per type, registered once, looked up by type.

#include <any>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace homvale::shell {

// The name a lookup failure gives for T: T::kStateTypeName when it has one.
template <class T>
std::string state_type_name() {
    if constexpr (requires { T::kStateTypeName; }) return std::string(T::kStateTypeName);
    else return typeid(T).name();
}

class StateStore {
public:
    // Registers `value` unless a value of that type is there already; returns whether it was kept.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    // A lookup before registration is a programming error.
    template <class T>
    std::shared_ptr<T> get() const {
        auto v = try_get<T>();
        if (!v) throw std::logic_error("state() called before manage() for " + state_type_name<T>());
        return v;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace homvale::shell
