// Tree-walking evaluator with Jinja2's scoping: a for loop gives every
// iteration a fresh scope over the enclosing one, macros see the scope they
// were defined in as it is when they are called.
#include <pthread.h>

#include <algorithm>
#include <new>

#include "jinja/interp.hpp"
#include "jinja/text.hpp"

namespace quillet::jinja {

std::string Error::to_string() const {
  if (line > 0) return message + " (template line " + std::to_string(line) + ")";
  return message;
}

struct Template::Impl {
  detail::Body body;
};

std::expected<Template, Error> Template::compile(std::string_view source, const Limits& limits) {
  try {
    auto impl = std::make_shared<Impl>();
    impl->body = detail::parse_template(source, limits);
    Template t;
    t.impl_ = std::move(impl);
    return t;
  } catch (const detail::SyntaxError& e) {
    return std::unexpected(Error{Error::Kind::Syntax, e.message, e.line});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{Error::Kind::Limit, "template too large", 0});
  }
}

std::expected<std::string, Error> Template::render(const Environment& env,
                                                   const Context& ctx) const {
  detail::Interp in(env, env.limits);
  in.context = &ctx;
  try {
    auto root = std::make_shared<detail::Frame>();
    std::string out;
    in.exec_body(impl_->body, root, out);
    return out;
  } catch (const detail::RenderError& e) {
    return std::unexpected(Error{e.kind, e.message, in.current_line});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{Error::Kind::Limit, "template ran out of memory", in.current_line});
  } catch (const std::exception& e) {
    return std::unexpected(
        Error{Error::Kind::Render, std::string("internal template error: ") + e.what(), in.current_line});
  }
}

namespace detail {

thread_local Interp* Interp::current_ = nullptr;

std::uintptr_t Interp::stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  const bool ok = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!ok || size == 0) return 0;
  // Keep a quarter of the stack, at most 1 MiB, for the work below the
  // last check (filters, the host's functions, the sanitizers' frames).
  const std::size_t reserve = std::min<std::size_t>(size / 4, 1u << 20);
  return reinterpret_cast<std::uintptr_t>(base) + reserve;
}

Value Interp::lookup(const std::string& name, const std::shared_ptr<Frame>& frame) const {
  for (const Frame* f = frame.get(); f; f = f->parent.get()) {
    auto it = f->vars.find(name);
    if (it != f->vars.end()) return it->second;
  }
  if (context) {
    auto it = context->find(name);
    if (it != context->end()) return it->second;
  }
  auto g = env_.globals.find(name);
  if (g != env_.globals.end()) return g->second;
  Value b = builtin_global(const_cast<Interp&>(*this), name);
  if (!b.is_undefined()) return b;
  return Value::undefined("'" + name + "' is undefined");
}

void require_defined(const Value& v) {
  if (v.is_undefined()) raise(v.undefined_hint().empty() ? "value is undefined" : v.undefined_hint());
}

Value Interp::call(const Value& callee, const CallArgs& args) {
  if (callee.is_undefined()) require_defined(callee);
  if (!callee.is_callable()) raise("'" + py_type_name(callee) + "' object is not callable");
  if (++call_depth > limits_.max_call_depth) {
    --call_depth;
    throw RenderError{"template recursion too deep", Error::Kind::Limit};
  }
  struct Guard {
    std::uint32_t& d;
    ~Guard() { --d; }
  } guard{call_depth};
  step();
  auto r = callee.as_callable()->fn(args);
  if (!r) raise(r.error());
  if (r->is_string()) check_size(r->as_string().size());
  return std::move(*r);
}

CallArgs Interp::eval_args(const Node& n, const std::shared_ptr<Frame>& frame) {
  CallArgs args;
  for (const auto& a : n.args) args.positional.push_back(eval(*a, frame));
  if (n.star) {
    for (auto& v : iterate(eval(*n.star, frame))) args.positional.push_back(std::move(v));
  }
  for (const auto& [k, v] : n.kwargs) args.keyword.emplace_back(k, eval(*v, frame));
  if (n.dstar) {
    Value d = eval(*n.dstar, frame);
    if (!d.is_dict()) raise("argument after ** must be a mapping");
    for (const auto& [k, v] : d.as_dict()->items) args.keyword.emplace_back(py_str(k), v);
  }
  return args;
}

std::string Interp::render_body(const Body& body, const std::shared_ptr<Frame>& frame) {
  std::string out;
  exec_body(body, frame, out);
  return out;
}

void Interp::exec_body(const Body& body, const std::shared_ptr<Frame>& frame, std::string& out) {
  for (const auto& n : body) exec(*n, frame, out);
}

namespace {
void append_checked(Interp& in, std::string& out, std::string_view s) {
  in.check_size(out.size() + s.size());
  in.charge_text(s.size());
  out.append(s);
}

Value filter_chain(Interp& in, const Node& n, const Value& input,
                   const std::shared_ptr<Frame>& frame);
}  // namespace

void Interp::assign(const Node& target, const Value& v, const std::shared_ptr<Frame>& frame) {
  if (target.kind == NodeKind::Name) {
    frame->vars[target.name] = v;
    return;
  }
  if (target.kind == NodeKind::GetAttr) {
    Value ns = lookup(target.a->name, frame);
    if (!ns.is_dict() || !ns.as_dict()->is_namespace)
      raise("cannot assign attribute on non-namespace object");
    refuse_self_insert(v, ns);
    ns.as_dict()->set(Value(target.name), v);
    return;
  }
  // tuple unpacking
  std::vector<Value> items = iterate(v);
  if (items.size() != target.args.size()) {
    raise(items.size() < target.args.size()
              ? "not enough values to unpack (expected " + std::to_string(target.args.size()) +
                    ", got " + std::to_string(items.size()) + ")"
              : "too many values to unpack (expected " + std::to_string(target.args.size()) + ")");
  }
  for (std::size_t i = 0; i < items.size(); ++i) assign(*target.args[i], items[i], frame);
}

Value Interp::make_macro(const Node& n, const std::shared_ptr<Frame>& frame,
                         const Node* caller_body, const std::shared_ptr<Frame>& caller_frame) {
  (void)caller_body;
  (void)caller_frame;
  const Node* def = &n;
  closures_.push_back(frame);
  std::shared_ptr<Frame> closure(std::shared_ptr<Frame>(), frame.get());
  Interp* self = this;
  std::string name = n.kind == NodeKind::Macro ? n.name : "caller";
  return Value::function(name, [self, def, closure](const CallArgs& args) -> std::expected<Value, std::string> {
    auto f = std::make_shared<Frame>();
    f->parent = closure;
    const auto& params = def->kwargs;
    std::vector<Value> varargs;
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
      if (i < params.size()) f->vars[params[i].first] = args.positional[i];
      else varargs.push_back(args.positional[i]);
    }
    auto kw = Value::dict();
    for (const auto& [k, v] : args.keyword) {
      bool is_param = false;
      for (const auto& p : params) is_param = is_param || p.first == k;
      if (is_param || k == "caller") f->vars[k] = v;
      else kw.as_dict()->set(Value(k), v);
    }
    for (const auto& [pname, pdef] : params) {
      if (f->vars.count(pname)) continue;
      f->vars[pname] = pdef ? self->eval(*pdef, f)
                            : Value::undefined("parameter '" + pname + "' was not provided");
    }
    f->vars["varargs"] = Value::list(std::move(varargs), true);
    f->vars["kwargs"] = kw;
    int saved = self->current_line;
    std::string out = self->render_body(def->body, f);
    self->current_line = saved;
    return Value(std::move(out));
  });
}

namespace {
std::shared_ptr<Frame> inner_frame(const std::shared_ptr<Frame>& parent) {
  auto f = std::make_shared<Frame>();
  f->parent = parent;
  return f;
}
}  // namespace

void Interp::exec(const Node& n, const std::shared_ptr<Frame>& frame, std::string& out) {
  current_line = n.line;
  step();
  check_stack();
  switch (n.kind) {
    case NodeKind::Text:
      append_checked(*this, out, n.name);
      return;
    case NodeKind::Print: {
      Value v = eval(*n.a, frame);
      append_checked(*this, out, py_str(v));
      return;
    }
    case NodeKind::If: {
      for (const auto& [cond, body] : n.branches) {
        if (eval(*cond, frame).truthy()) {
          exec_body(body, frame, out);
          return;
        }
      }
      exec_body(n.else_body, frame, out);
      return;
    }
    case NodeKind::For:
      exec_for(n, frame, out);
      return;
    case NodeKind::Set:
      assign(*n.a, eval(*n.b, frame), frame);
      return;
    case NodeKind::SetBlock: {
      // The block's body has its own scope: what it sets stays inside.
      std::string text = render_body(n.body, inner_frame(frame));
      Value v(std::move(text));
      if (n.b) v = filter_chain(*this, *n.b, v, frame);
      assign(*n.a, v, frame);
      return;
    }
    case NodeKind::Macro:
      frame->vars[n.name] = make_macro(n, frame, nullptr, nullptr);
      return;
    case NodeKind::CallBlock: {
      Value caller = make_macro(n, frame, nullptr, nullptr);
      const Node& call = *n.a;
      Value callee = eval(*call.a, frame);
      CallArgs args = eval_args(call, frame);
      args.keyword.emplace_back("caller", caller);
      append_checked(*this, out, py_str(this->call(callee, args)));
      return;
    }
    case NodeKind::FilterBlock: {
      std::string text = render_body(n.body, inner_frame(frame));
      append_checked(*this, out, py_str(filter_chain(*this, *n.a, Value(std::move(text)), frame)));
      return;
    }
    case NodeKind::With: {
      auto f = std::make_shared<Frame>();
      f->parent = frame;
      for (const auto& [k, v] : n.kwargs) f->vars[k] = eval(*v, frame);
      exec_body(n.body, f, out);
      return;
    }
    default:
      raise("internal error: expression used as statement");
  }
}

void Interp::exec_for(const Node& n, const std::shared_ptr<Frame>& frame, std::string& out) {
  Value seq = eval(*n.b, frame);
  if (seq.is_none()) raise("'NoneType' object is not iterable");
  if (seq.is_number()) raise("'" + py_type_name(seq) + "' object is not iterable");
  std::vector<Value> items = iterate(seq);
  if (n.c) {
    std::vector<Value> kept;
    for (auto& item : items) {
      step();
      auto f = std::make_shared<Frame>();
      f->parent = frame;
      assign(*n.a, item, f);
      if (eval(*n.c, f).truthy()) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  if (items.empty()) {
    exec_body(n.else_body, frame, out);
    return;
  }
  const std::int64_t len = static_cast<std::int64_t>(items.size());
  auto cycle = [](std::int64_t idx) {
    return [idx](const CallArgs& a) -> std::expected<Value, std::string> {
      if (a.positional.empty()) return std::unexpected("no items for cycling given");
      return a.positional[static_cast<std::size_t>(idx) % a.positional.size()];
    };
  };
  // One loop object advanced in place, as Jinja2's loop context is.
  auto loop = Value::dict();
  auto& d = *loop.as_dict();
  for (const char* k : {"index", "index0", "revindex", "revindex0", "first", "last", "length", "depth",
                        "depth0", "previtem", "nextitem", "cycle", "changed"})
    d.items.emplace_back(Value(k), Value());
  auto last_seen = std::make_shared<std::optional<Value>>();
  d.items[12].second = Value::function("changed", [last_seen](const CallArgs& a) -> std::expected<Value, std::string> {
    Value now = Value::list(a.positional, true);
    if (*last_seen && py_equal(**last_seen, now)) return Value(false);
    *last_seen = now;
    return Value(true);
  });
  for (std::int64_t i = 0; i < len; ++i) {
    step();
    auto f = std::make_shared<Frame>();
    f->parent = frame;
    assign(*n.a, items[static_cast<std::size_t>(i)], f);
    auto& it = d.items;
    it[0].second = Value(i + 1);
    it[1].second = Value(i);
    it[2].second = Value(len - i);
    it[3].second = Value(len - i - 1);
    it[4].second = Value(i == 0);
    it[5].second = Value(i == len - 1);
    it[6].second = Value(len);
    it[7].second = Value(1);
    it[8].second = Value(0);
    it[9].second = i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value::undefined("there is no previous item");
    it[10].second = i + 1 < len ? items[static_cast<std::size_t>(i + 1)] : Value::undefined("there is no next item");
    it[11].second = Value::function("cycle", cycle(i));
    f->vars["loop"] = loop;
    exec_body(n.body, f, out);
  }
}

namespace {

Value filter_chain(Interp& in, const Node& n, const Value& input,
                   const std::shared_ptr<Frame>& frame) {
  Value base = n.a ? filter_chain(in, *n.a, input, frame) : input;
  CallArgs args;
  for (const auto& a : n.args) args.positional.push_back(in.eval(*a, frame));
  for (const auto& [k, v] : n.kwargs) args.keyword.emplace_back(k, in.eval(*v, frame));
  return in.charged(apply_filter(in, n.name, base, args));
}

}  // namespace

Value Interp::eval(const Node& n, const std::shared_ptr<Frame>& frame) {
  current_line = n.line;
  step();
  check_stack();
  switch (n.kind) {
    case NodeKind::Const:
      return n.value;
    case NodeKind::Name:
      return lookup(n.name, frame);
    case NodeKind::GetAttr: {
      Value obj = eval(*n.a, frame);
      require_defined(obj);
      return get_attr(obj, n.name);
    }
    case NodeKind::GetItem: {
      Value obj = eval(*n.a, frame);
      require_defined(obj);
      return get_item(obj, eval(*n.b, frame));
    }
    case NodeKind::Slice: {
      Value obj = eval(*n.a, frame);
      require_defined(obj);
      Value parts[3];
      for (int i = 0; i < 3; ++i)
        parts[i] = n.values[static_cast<std::size_t>(i)] ? eval(*n.values[static_cast<std::size_t>(i)], frame)
                                                         : Value::none();
      return slice_value(*this, obj, parts[0], parts[1], parts[2]);
    }
    case NodeKind::Call: {
      if (n.a->kind == NodeKind::GetAttr) {
        Value obj = eval(*n.a->a, frame);
        require_defined(obj);
        CallArgs args = eval_args(n, frame);
        current_line = n.line;
        // Appending touches the end only: a loop building a list stays linear.
        if (!(obj.is_list() && n.a->name == "append")) charge_scan(obj);
        if (env_.method_hook) {
          auto r = env_.method_hook(obj, n.a->name, args);
          if (r) {
            if (!*r) raise(r->error());
            return charged(std::move(**r));
          }
        }
        Value m = get_attr(obj, n.a->name);
        if (m.is_undefined()) {
          raise("'" + py_type_name(obj) + " object' has no attribute '" + n.a->name + "'");
        }
        return charged(call(m, args));
      }
      Value callee = eval(*n.a, frame);
      CallArgs args = eval_args(n, frame);
      current_line = n.line;
      return charged(call(callee, args));
    }
    case NodeKind::Filter: {
      Value base = eval(*n.a, frame);
      CallArgs args = eval_args(n, frame);
      current_line = n.line;
      return charged(apply_filter(*this, n.name, base, args));
    }
    case NodeKind::Test: {
      Value v = eval(*n.a, frame);
      CallArgs args = eval_args(n, frame);
      current_line = n.line;
      bool r = apply_test(*this, n.name, v, args);
      return Value(n.negated ? !r : r);
    }
    case NodeKind::Neg:
    case NodeKind::Pos: {
      Value v = eval(*n.a, frame);
      require_defined(v);
      if (!v.is_number())
        raise("bad operand type for unary " + std::string(n.kind == NodeKind::Neg ? "-" : "+") +
              ": '" + py_type_name(v) + "'");
      if (n.kind == NodeKind::Pos) return v.is_bool() ? Value(std::int64_t{v.as_bool()}) : v;
      if (v.is_float()) return Value(-v.as_float());
      std::int64_t x = v.is_bool() ? v.as_bool() : v.as_int();
      if (x == INT64_MIN) raise("integer overflow");
      return Value(-x);
    }
    case NodeKind::Not:
      return Value(!eval(*n.a, frame).truthy());
    case NodeKind::And: {
      Value l = eval(*n.a, frame);
      if (!l.truthy()) return l;
      return eval(*n.b, frame);
    }
    case NodeKind::Or: {
      Value l = eval(*n.a, frame);
      if (l.truthy()) return l;
      return eval(*n.b, frame);
    }
    case NodeKind::Binary: {
      Value l = eval(*n.a, frame);
      Value r = eval(*n.b, frame);
      current_line = n.line;
      return charged(binary_op(*this, n.name, l, r));
    }
    case NodeKind::Compare: {
      Value left = eval(*n.a, frame);
      for (std::size_t i = 0; i < n.ops.size(); ++i) {
        Value right = eval(*n.values[i], frame);
        current_line = n.line;
        if (!compare_op(n.ops[i], left, right)) return Value(false);
        left = std::move(right);
      }
      return Value(true);
    }
    case NodeKind::CondExpr: {
      if (eval(*n.b, frame).truthy()) return eval(*n.a, frame);
      if (n.c) return eval(*n.c, frame);
      return Value::undefined("the inline if-expression on line " + std::to_string(n.line) +
                              " evaluated to false and no else section was defined.");
    }
    case NodeKind::ListLit:
    case NodeKind::TupleLit: {
      std::vector<Value> items;
      for (const auto& a : n.args) items.push_back(eval(*a, frame));
      return Value::list(std::move(items), n.kind == NodeKind::TupleLit);
    }
    case NodeKind::DictLit: {
      auto d = Value::dict();
      for (std::size_t i = 0; i < n.args.size(); ++i) {
        Value k = eval(*n.args[i], frame);
        if (k.is_list() && !k.as_list()->tuple) raise("unhashable type: 'list'");
        if (k.is_dict()) raise("unhashable type: 'dict'");
        d.as_dict()->set(std::move(k), eval(*n.values[i], frame));
      }
      return d;
    }
    default:
      raise("internal error: statement used as expression");
  }
}

}  // namespace detail
}  // namespace quillet::jinja
