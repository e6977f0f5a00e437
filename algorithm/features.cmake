# mel bands, distances, source analysis, running median, peaks
