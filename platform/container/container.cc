#include "platform/container/container.h"

namespace platform {

Variant PropertyBag::ReadProperty(const std::string& key, const Variant& default_value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  // The saved set holds text; a value saved for a numeric property reads back as a number,
  // as the container converts to the type of the default.
  switch (default_value.type()) {
    case Variant::Type::kInteger:
    case Variant::Type::kLong:
    case Variant::Type::kBoolean:
    case Variant::Type::kDouble:
      return Variant(Variant(it->second).ToLong());
    default:
      return Variant(it->second);
  }
}

void PropertyBag::WriteProperty(const std::string& key, const Variant& value,
                                const Variant& default_value) {
  values_[key] = value.ToTextOrEmpty();
  (void)default_value;  // Values equal to the default are kept too: the file shows them all.
}

}  // namespace platform
