// The shared components, in the app's look, on accessible primitives. Screens take their
// controls from here so that forms, tabs, dialogs and empty lists look and behave alike.
export { AppLink } from "./AppLink";
export { Card } from "./Card";
export { ColourInput } from "./ColourInput";
export { CopyableAddress } from "./CopyableAddress";
export { copyText } from "./clipboard";
export { Confirm, Dialog } from "./Dialog";
export { EmptyState } from "./EmptyState";
export { Checkbox, Field, LimitedInput, firstChars, type ControlProps } from "./FormField";
export { StatusLine } from "./StatusLine";
export { Switch } from "./Switch";
export { Tabs } from "./Tabs";
export { Toasts } from "./Toasts";
export { formatAge, formatBytes } from "./format";
export { Grid, Inline, List, ListRow, Stack } from "./Layout";
export { SelectLists } from "./SelectLists";
