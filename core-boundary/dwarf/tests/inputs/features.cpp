// C++ debug information: namespaces, classes with inheritance and virtual
// functions, templates and their instances, lambdas, references, enum
// classes, constexpr values and exceptions, without library headers.

namespace geo {

enum class Kind : unsigned char { Circle = 1, Square = 2 };

class Shape {
public:
  explicit Shape(Kind K) : K(K) {}
  // Has to be virtual because Owner<Shape> deletes a Circle through a Shape pointer.
  virtual ~Shape() = default;
  virtual double area() const = 0;
  Kind kind() const { return K; }

private:
  Kind K;
};

class Circle final : public Shape {
public:
  explicit Circle(double R) : Shape(Kind::Circle), R(R) {}
  double area() const override { return 3.14159 * R * R; }

private:
  double R;
};

template <typename T, int N> struct Grid {
  T Cells[N];
  static constexpr int Size = N;
  T sum() const {
    T S{};
    for (const T &C : Cells)
      S += C;
    return S;
  }
};

} // namespace geo

namespace {
int counter = 0;
}

struct Failure {
  const char *What;
};

template <typename T> class Owner {
public:
  explicit Owner(T *P) : P(P) {}
  Owner(const Owner &) = delete;
  // Clearing the source leaves one owner, so the object is deleted once; deleting the null pointer
  // does nothing.
  Owner(Owner &&O) noexcept : P(O.P) { O.P = nullptr; }
  ~Owner() { delete P; }
  T *operator->() const { return P; }

private:
  T *P;
};

template <typename F> int applyTwice(F &&Fn, int V) { return Fn(Fn(V)); }

int useAll(const char *const *Names, int Count, int *Counts) {
  geo::Grid<long, 4> G{{1, 2, 3, 4}};
  Owner<geo::Shape> S(new geo::Circle(2.0));
  // G.sum() is 10 and the area 12.56636 is cut to 12, so Total starts at 22.
  int Total = static_cast<int>(G.sum()) + static_cast<int>(S->area());
  for (int I = 0; I < Count; ++I)
    Counts[I] += Names[I][0];
  auto Inc = [&Total](int X) { return X + Total; };
  try {
    if (Count == 0)
      throw Failure{"empty"};
    // Inc sees Total by reference, but the assignment happens after both calls: 22 + 22 = 44, then
    // 44 + 22 = 66.
    Total = applyTwice(Inc, Total);
  } catch (const Failure &E) {
    // For a Count of 0 the message starts with 'e', 101 in ASCII, so Total becomes -101.
    Total = -static_cast<int>(E.What[0]);
  }
  // Binds to Total itself without a copy.
  int &&Moved = static_cast<int &&>(Total);
  return Moved + counter + geo::Grid<char, 2>::Size;
}
