export function App() {
  return (
    <main className="app-shell">
      <section className="card">
        <p className="lede">Loading…</p>
      </section>
    </main>
  );
}
