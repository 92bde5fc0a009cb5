export interface DocumentSummaryProps { data: Uint8Array; onGoToPage: (page: number) => void }
export function DocumentSummary(_props: DocumentSummaryProps) { return null }
