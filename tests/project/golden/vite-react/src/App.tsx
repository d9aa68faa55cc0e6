export function App(): JSX.Element {
  return <h1>Hello from Tarvo</h1>;
}
