#pragma once

// The console's tests: QtTest classes, all run by one program (offscreen by
// default), each registered by its file.

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb::guitest {

using TFactory = std::function<std::unique_ptr<QObject>()>;

std::vector<TFactory>& Registry();

struct TRegister {
    explicit TRegister(TFactory factory) { Registry().push_back(std::move(factory)); }
};

}  // namespace qb::guitest

#define QB_GUI_TEST(Class)                                     \
    static const ::qb::guitest::TRegister qb_register_##Class( \
        [] { return std::unique_ptr<QObject>(std::make_unique<Class>().release()); })
